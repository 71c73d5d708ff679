// platform/com/internal/apartment_queue.h
//
// How the apartment calls of com.cpp open and close the calling thread's
// message queue (message_queue.cpp). Called on the thread concerned only.
#pragma once

namespace com::detail {

// Gives the calling thread its queue when it has none. False when it cannot
// be made (no memory, no event).
bool OpenApartmentQueue() noexcept;
// Removes the calling thread's queue (queued calls are destroyed unrun).
void CloseApartmentQueue() noexcept;

}  // namespace com::detail
