// A module with a rundown handler of its own, loaded and unloaded by the
// trampoline tests: a trampoline around its handler must stay safe to call
// once the module's code is gone.
#include <atomic>
#include <cstdint>

namespace {
std::atomic<int>* g_counter = nullptr;
void ModuleHandler(void* context) {
  if (g_counter != nullptr) g_counter->fetch_add(1 + static_cast<int>(reinterpret_cast<intptr_t>(context)));
}
}  // namespace

// Sets the counter the handler adds to and gives the handler's address.
extern "C" __attribute__((visibility("default"))) void* zynTestRundownHandler(std::atomic<int>* counter) {
  g_counter = counter;
  return reinterpret_cast<void*>(&ModuleHandler);
}
