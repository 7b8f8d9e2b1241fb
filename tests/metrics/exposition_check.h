// The exposition text read back by an independent parser: Debian's python3-prometheus-client
// (text_string_to_metric_families), run as a child process. Besides parsing, the script
// checks every histogram: buckets ending in "+Inf", bounds rising, counts never decreasing,
// the "+Inf" bucket equal to the count.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::metrics::testing {

struct Parsed {
  bool ok = false;
  std::string error;         // the parser's complaint when !ok
  nlohmann::json samples;    // Key(name, labels) -> value
  nlohmann::json types;      // family name -> type
  // The sample's value; -1 when there is no such sample.
  double Value(const std::string& name, const std::map<std::string, std::string>& labels = {}) const;
  bool Has(const std::string& name, const std::map<std::string, std::string>& labels = {}) const {
    return Value(name, labels) >= 0;
  }
};

Parsed ParseExposition(const std::string& text);

}  // namespace velmora::metrics::testing
