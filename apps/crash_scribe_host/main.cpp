// apps/crash_scribe_host/main.cpp
//
// crash_scribe_host.exe: the stand-in of the product's dump writer agent.
// Started by a crashing process as
//   crash_scribe_host.exe "<folder>" "<pattern>" "" <process handle> <block address> <kinds> <encrypt> <value1>
//   <value2>
// it finds the crashed process through the inherited process handle (a
// process descriptor), reads the 40-byte crash-information block at the
// given address out of it, and writes into <folder> a core-like text dump of
// the process's threads and memory maps, followed by a marker file
// "<dump>.done" listing the arguments it was given. File-name pattern:
// "%d" the UTC date and time (YYYYMMDD-hhmmss), "%p" the process id, "%t" the
// request number of the block. Started with "%ci%" unexpanded (for a process
// that crashed beyond its own handling) there is no block: the dump names
// only the process. Dumps are written as plain text: this stand-in
// does not encrypt, whatever <encrypt> says.
//
// Exit codes: 0 written, 2 bad arguments, 3 the crashed process or its block
// could not be read, 4 the dump could not be written.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win/process/process.h"
#include "zyn/host/crash_dump/agent_launch.h"

namespace {

constexpr int kExitBadArguments = 2;
constexpr int kExitCannotRead = 3;
constexpr int kExitCannotWrite = 4;
constexpr size_t kBlockSize = 40;

std::optional<uint64_t> ParseNumber(const char* text, bool hex) {
  if (hex) {
    if (std::strncmp(text, "0x", 2) != 0) return std::nullopt;
    text += 2;
  }
  if (*text == '\0') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, hex ? 16 : 10);
  if (errno != 0 || *end != '\0' || *text == '-') return std::nullopt;
  return value;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ReadRemote(int pid, uint64_t address, void* out, size_t size) {
  return win::ReadRemoteMemory(static_cast<uint32_t>(pid), address, out, size, nullptr);
}

uint32_t U32(const uint8_t* at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}
uint64_t U64(const uint8_t* at) { return U32(at) | (static_cast<uint64_t>(U32(at + 4)) << 32); }

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string ExpandPattern(const std::string& pattern, int pid, uint32_t request) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      const char c = pattern[i + 1];
      if (c == 'd' || c == 'p' || c == 't') {
        out += c == 'd' ? std::string(stamp) : c == 'p' ? std::to_string(pid) : std::to_string(request);
        ++i;
        continue;
      }
    }
    // A name must not leave the folder.
    out += pattern[i] == '/' ? '_' : pattern[i];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 10) {
    std::fprintf(stderr,
                 "usage: %s <folder> <pattern> <extra> <process handle> <block address> <kinds> <encrypt> "
                 "<value1> <value2>\n",
                 argc > 0 ? argv[0] : "crash_scribe_host.exe");
    return kExitBadArguments;
  }
  const auto handle = ParseNumber(argv[4], true);
  // "%ci%" unexpanded: started for another, crashed process, with no block.
  const bool has_block = std::strcmp(argv[5], "%ci%") != 0;
  const auto address = has_block ? ParseNumber(argv[5], true) : std::optional<uint64_t>(0);
  for (int i = 6; i < 10; ++i) {
    if (!ParseNumber(argv[i], false)) {
      std::fprintf(stderr, "crash_scribe_host: argument %d is not a number: %s\n", i, argv[i]);
      return kExitBadArguments;
    }
  }
  if (!handle || !address) {
    std::fprintf(stderr, "crash_scribe_host: bad process handle or block address\n");
    return kExitBadArguments;
  }
  const int handle_pid = zyn::host::ProcessIdOfHandle(*handle);
  const auto pid = handle_pid > 0 ? std::optional<int>(handle_pid) : std::nullopt;
  if (!pid) {
    std::fprintf(stderr, "crash_scribe_host: handle %s names no process\n", argv[4]);
    return kExitCannotRead;
  }
  uint8_t block[kBlockSize] = {};
  if (!has_block) {
    for (int i = 0; i < 4; ++i) block[i] = static_cast<uint8_t>(static_cast<uint32_t>(*pid) >> (8 * i));
  } else if (!ReadRemote(*pid, *address, block, sizeof block)) {
    std::fprintf(stderr, "crash_scribe_host: cannot read the block of process %d: %s\n", *pid, std::strerror(errno));
    return kExitCannotRead;
  }
  if (static_cast<int>(U32(block)) != *pid) {
    std::fprintf(stderr, "crash_scribe_host: the block names process %u, the handle %d\n", U32(block), *pid);
    return kExitCannotRead;
  }
  const uint32_t thread_id = U32(block + 4);
  const uint32_t request = U32(block + 16);
  const uint64_t pointers = U64(block + 24);
  const uint32_t code = U32(block + 32);

  std::ostringstream dump;
  dump << "ZYNDUMP 1\n";
  dump << "process " << *pid << "\nthread " << thread_id << "\nthread_handle " << U64(block + 8) << "\nrequest "
       << request << "\n";
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%08" PRIx32, code);
  dump << "exception_code " << hex << "\n";
  std::snprintf(hex, sizeof hex, "0x%" PRIx64, pointers);
  dump << "exception_pointers " << hex << "\n";
  if (pointers != 0) {
    // EXCEPTION_POINTERS: {record, context}; the record starts with the code.
    uint64_t record = 0;
    uint32_t record_code = 0;
    if (ReadRemote(*pid, pointers, &record, sizeof record) && record != 0 &&
        ReadRemote(*pid, record, &record_code, sizeof record_code)) {
      std::snprintf(hex, sizeof hex, "0x%08" PRIx32, record_code);
      dump << "record_code " << hex << "\n";
    }
  }
  dump << "kinds " << argv[6] << "\nencrypt " << argv[7] << "\nvalue1 " << argv[8] << "\nvalue2 " << argv[9] << "\n";
  const std::string task_dir = "/proc/" + std::to_string(*pid) + "/task";
  std::vector<std::string> threads;
  if (DIR* dir = opendir(task_dir.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const std::string tid = entry->d_name;
      threads.push_back(tid + " " + Trimmed(ReadFile(task_dir + "/" + tid + "/comm")));
    }
    closedir(dir);
  }
  dump << "threads " << threads.size() << "\n";
  for (const std::string& t : threads) dump << "thread_entry " << t << "\n";
  dump << "maps\n" << ReadFile("/proc/" + std::to_string(*pid) + "/maps");

  std::string folder = argv[1];
  if (!folder.empty() && folder.back() != '/') folder += '/';
  const std::string path = folder + ExpandPattern(argv[2], *pid, request);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << dump.str();
    if (!out.flush()) {
      std::fprintf(stderr, "crash_scribe_host: cannot write %s\n", path.c_str());
      return kExitCannotWrite;
    }
  }
  std::ofstream marker(path + ".done", std::ios::binary | std::ios::trunc);
  for (int i = 0; i < argc; ++i) marker << "argv[" << i << "]=" << argv[i] << "\n";
  marker << "dump=" << path << "\n";
  return marker.flush() ? 0 : kExitCannotWrite;
}
