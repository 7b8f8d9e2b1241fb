// Levelled logger of the server.
//
// A log call formats its record on the calling thread and pushes it on a queue; one writer
// thread owns the sinks (console, rotating file, XML file) and does every write, so a log call
// on a hot path never waits on the disk. Sinks are set up from ./log4go.xml or from the
// built-in configuration (console from ERROR, "logs/velmora.log" from FINEST).
//
// Before the first LoadConfiguration/LoadBuiltinConfiguration (and after Shutdown) the logger
// writes records at ERROR and above to standard output in the default format and opens no
// file: a tool or test binary that never configures logging gets its errors on the console
// and no stray "logs" folder.
//
// The queue holds at most 100 000 records. When it is full, a record below ERROR is dropped
// (the writer later notes how many it dropped) while ERROR and CRITICAL records wait for room:
// those are never lost. Every function here is safe to call from any thread.
//
// This is the logger's only public header; its parts live beside it in internal headers
// (log_format, log_config, log_sink, log_file_sink, log_queue).
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace velmora::log {

// Lowest to highest; a filter writes records at its level and above.
enum class Level { kFinest = 0, kFine, kDebug, kTrace, kInfo, kWarning, kError, kCritical };

// Four-letter short form used by the %L format letter ("FNST", "FINE", ... "CRIT").
std::string_view ShortName(Level level);

// The level named by a configuration: full names ("FINEST" ... "CRITICAL") or the short
// forms, case-insensitive. nullopt for anything else.
std::optional<Level> ParseLevel(std::string_view name);

// A size or count value of the configuration ("20M", "100K", "512"). A trailing K, M or G
// multiplies by unit, unit squared or unit cubed: 1024 for maxsize, 1000 for maxlines and
// maxrecords. nullopt when the text is not a non-negative number with an optional suffix.
std::optional<std::int64_t> ParseSize(std::string_view text, std::int64_t unit);

// One record laid out by a format: %D yyyy/mm/dd, %T HH:MM:SS and the zone abbreviation,
// %d mm/dd/yy, %t HH:MM (all local time), %L short level, %S "file.cpp:line", %M message
// (its control characters escaped: \r, \n, \t, \xHH, so one record is one line), %% a
// percent sign; other text is copied. The result always ends with a line feed.
std::string FormatRecord(std::string_view format, Level level,
                         std::chrono::system_clock::time_point when,
                         const std::source_location& where, std::string_view message);

// The format used when a filter names none: "[%D %T] [%L] (%S) %M".
inline constexpr std::string_view kDefaultFormat = "[%D %T] [%L] (%S) %M";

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

// As Write, with the record stamped with the given time instead of now. The daily rotation
// compares the record's time, so tests use this to cross a day boundary.
void WriteAt(Level level, std::chrono::system_clock::time_point when, std::string message,
             const std::source_location& where = std::source_location::current());

// Blocks until every record queued before the call has been written and handed to the
// operating system (tests, before exit).
void Flush();

// Writes everything queued, closes every sink (an XML log gets its closing tag) and returns to
// the unconfigured state described above. Runs at process exit; tests call it to let go of
// their files. In a forked child (no writer thread there) Flush and Shutdown return at once
// and records are not written.
void Shutdown();

// Test hooks for the bounded queue. While held, the writer thread takes nothing from the
// queue. The bound can be lowered (0 restores 100 000). BlockedCallersForTesting counts the
// ERROR/CRITICAL calls waiting for room. Release the writer before calling Flush.
void HoldWriterForTesting(bool hold);
void SetQueueLimitForTesting(std::size_t limit);
std::size_t BlockedCallersForTesting();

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
