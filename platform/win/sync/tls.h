// platform/win/sync/tls.h
//
// Thread-local-storage slots: `win::TlsAlloc` hands out an index that every
// thread of the process can use with `win::TlsSetValue` and `win::TlsGetValue`
// to keep a pointer of its own; `win::TlsFree` gives the index back.
//
//   uint32_t slot = win::TlsAlloc();
//   if (slot == win::TLS_OUT_OF_INDEXES) return win::GetLastError();
//   win::TlsSetValue(slot, &active_call);  // this thread's value only
#pragma once

#include <cstdint>

namespace win {

// TlsAlloc's failure value.
inline constexpr uint32_t TLS_OUT_OF_INDEXES = 0xFFFFFFFFu;

// How many slots the process has, as on the original platform (64 + 1024).
inline constexpr uint32_t kTlsSlotCount = 1088;

// win::TlsAlloc()
//
// The lowest free slot index; its value is null on every thread, whatever an
// earlier user of the same index stored. TLS_OUT_OF_INDEXES with
// ERROR_NO_MORE_ITEMS when all kTlsSlotCount slots are taken. Thread-safe.
uint32_t TlsAlloc() noexcept;

// win::TlsFree()
//
// Gives `index` back; the values that threads stored in it are forgotten (the
// pointed-to data is the caller's). False with ERROR_INVALID_PARAMETER when
// `index` is not allocated. Thread-safe.
bool TlsFree(uint32_t index) noexcept;

// win::TlsSetValue()
//
// Stores `value` in the calling thread's copy of slot `index`. False with
// ERROR_INVALID_PARAMETER when `index` is not allocated, ERROR_NOT_ENOUGH_MEMORY
// when the thread's storage cannot grow (or the thread is past its own
// thread-exit clean-up).
bool TlsSetValue(uint32_t index, void* value) noexcept;

// win::TlsGetValue()
//
// The calling thread's value of slot `index` (null until it stores one) with
// the last error set to ERROR_SUCCESS, so a stored null can be told from a
// failure. Stricter than the original, which checks only the range: an index
// that is not allocated gives null with ERROR_INVALID_PARAMETER.
void* TlsGetValue(uint32_t index) noexcept;

}  // namespace win
