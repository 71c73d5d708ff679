// zyn/transport/common/random_engine.h
//
// The process random engine of the transport layer: one mt19937_64 per
// process behind one mutex, seeded from the operating system's random source,
// for ids that must not repeat (transport instance ids, the high halves of
// session ids, catalogue counters, endpoint numbers), and `DrawSecret64` for
// values a peer must not be able to predict from what it sees (session salts,
// the universal value, process-id request keys), which come from the OS
// random source directly.
//
//   const uint64_t instanceId = zyn::transport::MakeInstanceId();
//   const uint64_t salt = zyn::transport::DrawSecret64();
//
// Any thread; each draw takes the engine's mutex around itself only.
#pragma once

#include <cstdint>

namespace zyn::transport {

// ((r >> 32) ^ r) as 32 bits.
constexpr uint32_t Fold(uint64_t r) noexcept { return static_cast<uint32_t>((r >> 32) ^ r); }

// One draw of the process engine.
uint64_t DrawRandom64() noexcept;

// 64 bits from the operating system's random source (blocks only until the
// source is initialised at boot; retried on interruption).
uint64_t DrawSecret64() noexcept;

// DrawSecret64 in the form the name service takes its draws in
// (zyn::name_service::DrawFn): always 0.
int32_t DrawSecretInto(uint64_t* out) noexcept;

// The address this module is loaded at (0 when it cannot be found).
uint64_t ModuleBase() noexcept;

// A transport instance id: (Fold(draw) << 32) + the module base.
uint64_t MakeInstanceId() noexcept;

}  // namespace zyn::transport
