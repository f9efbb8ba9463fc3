// The JUnit report (--junit FILE), written from the runner's records so that a CI dashboard can
// tell a broken device from broken inputs: a failed check is a <failure>, an undetermined one an
// <error type="undetermined">, an interrupted one an <error type="interrupted">, a check that did
// not run <skipped>.
#pragma once

#include <string>
#include <string_view>

#include "run_summary.h"

namespace hardware_smoke {

// The report as an XML document.
std::string junit_report(const RunSummary& summary);

// `text` as XML character data or attribute value: markup characters as references, control
// characters XML cannot carry as visible "\xNN", and bytes that are not UTF-8 as U+FFFD.
std::string xml_escape(std::string_view text);

}  // namespace hardware_smoke
