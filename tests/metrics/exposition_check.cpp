/*
 * Turns exposition text into a Parsed by writing it to a temporary directory, running a Python
 * script on it and loading the JSON the script leaves there. The script writes that JSON only
 * after its histogram checks have passed, so a failed check reaches the caller as the error text
 * instead. Script and lookup build sample keys in the same form, and the two must change together.
 */
#include "metrics/exposition_check.h"

#include "support/test_support.h"

namespace velmora::metrics::testing {

namespace {

constexpr const char* kParser = R"PY(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
text = open(sys.argv[1]).read()
samples, types = {}, {}
for fam in text_string_to_metric_families(text):
    types[fam.name] = fam.type
    buckets, counts = {}, {}
    for s in fam.samples:
        labels = dict(s.labels)
        samples[s.name + json.dumps(labels, sort_keys=True, separators=(',', ':'))] = s.value
        if s.name.endswith('_bucket'):
            le = labels.pop('le')
            buckets.setdefault(json.dumps(labels, sort_keys=True), []).append((le, s.value))
        if s.name.endswith('_count'):
            counts[json.dumps(labels, sort_keys=True)] = s.value
    for key, bs in buckets.items():
        where = fam.name + ' ' + key
        if bs[-1][0] != '+Inf':
            sys.exit('histogram %s does not end in +Inf' % where)
        bounds = [float(le) for le, _ in bs]
        if any(b <= a for a, b in zip(bounds, bounds[1:])):
            sys.exit('histogram %s: bounds do not rise' % where)
        values = [v for _, v in bs]
        if any(b < a for a, b in zip(values, values[1:])):
            sys.exit('histogram %s: bucket counts decrease' % where)
        if counts.get(key) != values[-1]:
            sys.exit('histogram %s: +Inf bucket differs from the count' % where)
json.dump({'samples': samples, 'types': types}, open(sys.argv[2], 'w'))
)PY";

}  // namespace

// The key has to match the script's byte for byte: label names sorted, no spaces. Labels b=2 and
// a=1 on x give x{"a":"1","b":"2"}, and no labels give x{}.
double Parsed::Value(const std::string& name, const std::map<std::string, std::string>& labels) const {
  const std::string key = name + nlohmann::json(labels).dump();
  auto it = samples.find(key);
  return it == samples.end() ? -1 : it->get<double>();
}

Parsed ParseExposition(const std::string& text) {
  velmora::testing::TempDir dir;
  const auto in = dir.Write("exposition.txt", text);
  const auto out = dir.path() / "parsed.json";
  // Debian's interpreter: a python3 earlier on PATH may not see Debian's packages.
  auto r = velmora::testing::RunProcess("/usr/bin/python3", {"-c", kParser, in.string(), out.string()}, dir.str());
  Parsed p;
  if (r.exit_status != 0) {
    p.error = r.stderr_text;
    return p;
  }
  // With exceptions off, bad input comes back as a discarded value. Python writes a NaN or
  // infinite sample as a bare NaN or Infinity, which is not JSON, so that ends here too.
  auto j = nlohmann::json::parse(velmora::testing::ReadFile(out), nullptr, false);
  if (j.is_discarded()) {
    p.error = "the parser's output is not JSON";
    return p;
  }
  p.ok = true;
  p.samples = j["samples"];
  p.types = j["types"];
  return p;
}

}  // namespace velmora::metrics::testing
