// platform/mapi/testing/glib_log.h
//
// `mapi::testing::GlibLogRecorder`: records what the libraries behind the
// stand-in (GMime, libgsf, GLib itself) log at warning level or worse, so a
// test fails on a library assertion ("CRITICAL") that ordinary input
// triggered, instead of letting it scroll by on stderr. Tests of the stand-in
// hold one for each case (the MAPI and mail fixtures do).
//
//   mapi::testing::GlibLogRecorder log;
//   mapi::WriteEml(message);
//   EXPECT_EQ(log.Lines(), std::vector<std::string>{});
//
// Thread rule: one recorder at a time in a process (construct and destroy
// it on one thread); records arrive from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace mapi::testing {

class GlibLogRecorder {
 public:
  // Becomes GLib's default log handler; the previous one comes back at
  // destruction. Messages below warning level go to GLib's own handler.
  GlibLogRecorder();
  ~GlibLogRecorder();
  GlibLogRecorder(const GlibLogRecorder&) = delete;
  GlibLogRecorder& operator=(const GlibLogRecorder&) = delete;

  // Each recorded message as "<domain>-<LEVEL>: <text>", e.g.
  // "gmime-CRITICAL: g_mime_stream_mem_new_with_buffer: assertion 'buffer != NULL' failed".
  std::vector<std::string> Lines() const;
  void Clear();

  // Used by the handler.
  void Add(std::string line);

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_lines;  // guarded by m_mutex
};

}  // namespace mapi::testing
