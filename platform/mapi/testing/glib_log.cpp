// platform/mapi/testing/glib_log.cpp
#include "platform/mapi/testing/glib_log.h"

#include <glib.h>

namespace mapi::testing {

namespace {

// The handler the recorder replaced (GLib keeps no data of a default
// handler of its own).
GLogFunc g_previous = nullptr;

// The level is a bit set that can carry flag bits beside the severity, so it is tested by mask,
// worst first. Handler passes only the three named severities.
const char* LevelName(GLogLevelFlags level) {
  if (level & G_LOG_LEVEL_ERROR) return "ERROR";
  if (level & G_LOG_LEVEL_CRITICAL) return "CRITICAL";
  if (level & G_LOG_LEVEL_WARNING) return "WARNING";
  return "MESSAGE";
}

// GLib hands back as `data` the recorder pointer that the constructor registered, so the recorder
// must stay at its address and alive while it is installed.
void Handler(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
  auto* recorder = static_cast<GlibLogRecorder*>(data);
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) == 0) {
    g_log_default_handler(domain, level, message, nullptr);
    return;
  }
  std::string line = domain != nullptr ? domain : "(no domain)";
  line += "-";
  line += LevelName(level);
  line += ": ";
  line += message != nullptr ? message : "";
  recorder->Add(std::move(line));
}

}  // namespace

GlibLogRecorder::GlibLogRecorder() { g_previous = g_log_set_default_handler(Handler, this); }

GlibLogRecorder::~GlibLogRecorder() {
  // The default handler is put back with null data, because this recorder's pointer must not
  // outlive it in GLib.
  g_log_set_default_handler(g_previous != nullptr ? g_previous : g_log_default_handler, nullptr);
  g_previous = nullptr;
}

// Returns a copy made under the lock, so the caller can read it while other threads go on logging.
std::vector<std::string> GlibLogRecorder::Lines() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lines;
}

void GlibLogRecorder::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lines.clear();
}

void GlibLogRecorder::Add(std::string line) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lines.push_back(std::move(line));
}

}  // namespace mapi::testing
