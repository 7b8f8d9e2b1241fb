// Levelled logger of the server.
//
// A log call formats its record on the calling thread and pushes it on a queue; one writer
// thread owns the sinks (console, rotating file, XML file) and does every write, so a log call
// on a hot path never waits on the disk. Sinks are set up from ./log4go.xml or from the
// built-in configuration (console from ERROR, "logs/velmora.log" from FINEST).
#pragma once

#include <cstdarg>
#include <source_location>
#include <string>
#include <string_view>

namespace velmora::log {

// Lowest to highest; a filter writes records at its level and above.
enum class Level { kFinest = 0, kFine, kDebug, kTrace, kInfo, kWarning, kError, kCritical };

// Four-letter short form used by the %L format letter ("FNST", "FINE", ... "CRIT").
std::string_view ShortName(Level level);

// Replaces the sinks by those of the built-in configuration.
void LoadBuiltinConfiguration();

// Replaces the sinks by those described in an XML file of the log4go form
// (<logging><filter enabled="true"><tag/><type/><level/><property name="...">...</property>).
// Returns false and writes the reason to standard error when the file cannot be used.
bool LoadConfiguration(const std::string& path);

// True when some sink would write a record of this level (lets callers skip formatting).
bool Enabled(Level level);

// Queues one record. The message is written as given; the location fills %S.
void Write(Level level, std::string message,
           const std::source_location& where = std::source_location::current());

// Blocks until every record queued before the call has been written (tests, before exit).
void Flush();

// Convenience wrappers: one string each.
inline void Finest(std::string m, const std::source_location& w = std::source_location::current()) { Write(Level::kFinest, std::move(m), w); }
inline void Fine(std::string m, const std::source_location& w = std::source_location::current()) { Write(Level::kFine, std::move(m), w); }
inline void Debug(std::string m, const std::source_location& w = std::source_location::current()) { Write(Level::kDebug, std::move(m), w); }
inline void Trace(std::string m, const std::source_location& w = std::source_location::current()) { Write(Level::kTrace, std::move(m), w); }
inline void Info(std::string m, const std::source_location& w = std::source_location::current()) { Write(Level::kInfo, std::move(m), w); }
inline void Warn(std::string m, const std::source_location& w = std::source_location::current()) { Write(Level::kWarning, std::move(m), w); }
inline void Error(std::string m, const std::source_location& w = std::source_location::current()) { Write(Level::kError, std::move(m), w); }
inline void Critical(std::string m, const std::source_location& w = std::source_location::current()) { Write(Level::kCritical, std::move(m), w); }

}  // namespace velmora::log
