// apps/demo/product_process.h
//
// The stand-in product's process as the demo starts it: `ProductProcess`
// runs zyn_product_standin for a product folder (optionally holding the scan
// of one subject), waits until it says it has published its root, and ends
// it with a signal: SIGTERM for a clean end, SIGKILL for a product that dies
// under a scan.
//
//   zyn::demo::ProductProcess product(executable, folder);
//   if (!product.Start(why)) ...;     // published as "qh_loader_remote_object"
//   product.End(SIGKILL);
//
// Made, started and ended on one thread; its destructor ends a process that
// still runs (SIGTERM).
#pragma once

#include <sys/types.h>

#include <string>

namespace zyn::demo {

class ProductProcess {
 public:
  ProductProcess(std::string executable, std::string folder, std::string hold = {});
  ~ProductProcess();
  ProductProcess(const ProductProcess&) = delete;
  ProductProcess& operator=(const ProductProcess&) = delete;

  // Starts it and waits (at most 60 s) for its "ready <pid>" line; false
  // with the reason in `why` when it does not start, ends first or stays
  // silent (it is ended then).
  bool Start(std::string& why);
  // Sends `signal` and waits for the process; gives its wait status (-1 when
  // none ran).
  int End(int signal);
  pid_t pid() const noexcept { return m_pid; }

 private:
  const std::string m_executable, m_folder, m_hold;
  pid_t m_pid = -1;
  int m_output = -1;  // the read end of its standard output
};

}  // namespace zyn::demo
