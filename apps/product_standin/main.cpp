// apps/product_standin/main.cpp
//
// zyn_product_standin: the stand-in product's process. It brings its
// framework host up, makes its services (apps/product_standin/product_services.h)
// over the files of its folder, publishes its root under
// "qh_loader_remote_object" over the legacy remote layer, says "ready <pid>"
// on standard output and serves until SIGTERM or SIGINT; then it takes the
// publication back and ends.
//
//   zyn_product_standin --folder <product folder> [--hold <subject>]
//     --folder  the settings ("mail.conf"), the scan journal ("scans.log")
//               and the resources ("resources/") of the product
//     --hold    the subject of a message whose scan never ends (for ending
//               the product during a scan)
//   Exit code: 0 after a signal, 2 for a usage error, 3 when the host does
//   not start or the root cannot be published.
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "apps/product_standin/product_host.h"
#include "apps/product_standin/product_services.h"

namespace {

void Usage() {
  std::cerr << "usage: zyn_product_standin --folder <product folder> [--hold <subject>]\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  std::string folder, hold;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--folder" || arg == "--hold") && i + 1 < argc) {
      (arg == "--folder" ? folder : hold) = argv[++i];
    } else {
      Usage();
      return 2;
    }
  }
  if (folder.empty()) {
    Usage();
    return 2;
  }
  // The signals that end it are taken by sigwait below, on this thread only.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    product_standin::ProductHost host;
    product_standin::ProductOptions options = product_standin::ProductOptions::InFolder(folder);
    options.hold = hold;
    product_standin::Product product(options);
    std::unique_ptr<product_standin::Publication> publication;
    const char* step = "";
    if (const zyn::result_t r = product_standin::PublishRoot(host.locator(), product.root.get(), host.legacyRoot(), publication, &step);
        ZYN_FAILED(r)) {
      std::fprintf(stderr, "zyn_product_standin: publishing the root failed in %s: 0x%08X\n", step,
                   static_cast<uint32_t>(r));
      return 3;
    }
    product.journal->Note("published as qh_loader_remote_object by process " + std::to_string(getpid()));
    std::cout << "ready " << getpid() << std::endl;
    int signal = 0;
    sigwait(&ending, &signal);
    product.scanner->ReleaseHeld();
    publication.reset();
    product.journal->Note("ended by signal " + std::to_string(signal));
  } catch (const std::exception& e) {
    std::cerr << "zyn_product_standin: " << e.what() << "\n";
    return 3;
  }
  return 0;
}
