// A second process for the named-event tests: opens the event named by
// argv[2] and either sets it ("set") or waits for it up to argv[3]
// milliseconds ("wait"). Exit code: 0 done (signalled), 1 timed out, 2 the
// event could not be opened, 3 bad arguments.
#include <cstdlib>
#include <cstring>

#include "platform/win/sync/event.h"
#include "platform/win/sync/wait.h"

int main(int argc, char** argv) {
  if (argc < 3) return 3;
  win::HANDLE event = win::CreateEventA(nullptr, true, false, argv[2]);
  if (event == nullptr) return 2;
  int code = 3;
  if (std::strcmp(argv[1], "set") == 0) {
    code = win::SetEvent(event) ? 0 : 2;
  } else if (std::strcmp(argv[1], "wait") == 0 && argc > 3) {
    const uint32_t result = win::WaitForSingleObject(event, static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
    code = result == win::WAIT_OBJECT_0 ? 0 : result == win::WAIT_TIMEOUT ? 1 : 2;
  }
  win::CloseHandle(event);
  return code;
}
