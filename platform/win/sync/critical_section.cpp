/*
 * Builds a recursive lock on a pthread mutex, which is all the section holds. The pthread
 * functions return their error code rather than setting errno, so that code goes straight to
 * Fatal, which prints it and aborts. A busy lock in TryEnterCriticalSection is an ordinary answer,
 * not an error.
 */
#include "platform/win/sync/critical_section.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace win {
namespace {

[[noreturn]] void Fatal(const char* what, int err) {
  std::fprintf(stderr, "critical section: %s: %s\n", what, std::strerror(err));
  std::abort();
}

}  // namespace

void InitializeCriticalSection(CRITICAL_SECTION* section) noexcept {
  pthread_mutexattr_t attr;
  int err = pthread_mutexattr_init(&attr);
  if (err != 0) Fatal("cannot initialise", err);
  err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (err == 0) err = pthread_mutex_init(&section->mutex, &attr);
  // The attributes matter only while the mutex is made; err still holds the outcome of the steps
  // before.
  pthread_mutexattr_destroy(&attr);
  if (err != 0) Fatal("cannot initialise", err);
}

void EnterCriticalSection(CRITICAL_SECTION* section) noexcept {
  const int err = pthread_mutex_lock(&section->mutex);
  if (err != 0) Fatal("cannot enter", err);
}

bool TryEnterCriticalSection(CRITICAL_SECTION* section) noexcept {
  const int err = pthread_mutex_trylock(&section->mutex);
  if (err == 0) return true;
  // The owning thread gets 0 above, so EBUSY means another thread holds the section.
  if (err == EBUSY) return false;
  Fatal("cannot try to enter", err);
}

void LeaveCriticalSection(CRITICAL_SECTION* section) noexcept {
  // A recursive mutex refuses an unlock by a thread that does not own it.
  const int err = pthread_mutex_unlock(&section->mutex);
  if (err != 0) Fatal("left by a thread that does not own it", err);
}

void DeleteCriticalSection(CRITICAL_SECTION* section) noexcept {
  const int err = pthread_mutex_destroy(&section->mutex);
  if (err != 0) Fatal("deleted while owned", err);
}

}  // namespace win
