// The one fault syntax of the control API, ZEL_SIM_FAULTS and `zel-sim run --fault`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <zel_sim/sim.h>

#include "common/requests.h"

namespace zel_sim {
namespace {

// Table test: each row pairs a fault text with a checker for the fields that text should set. Rows
// also look at fields the text leaves out, so a parser that spills one fault into another's field,
// or changes a default, is caught too.
TEST(FaultPlan, EachFaultParsesIntoItsField) {
  struct Case {
    const char* text;
    // A plain function pointer, so the lambdas below can capture nothing and see only the parsed
    // plan. They return void, which the ASSERT macros need, as those leave the function with a
    // bare return.
    void (*check)(const FaultPlan&);
  };
  const Case cases[] = {
      {"request=0xc008ed0e:errno=EIO",
       [](const FaultPlan& p) {
         // The size has to be asserted before requests[0] is read: indexing an empty vector is
         // undefined, and an EXPECT would carry on into it.
         ASSERT_EQ(p.requests.size(), 1u);
         EXPECT_EQ(p.requests[0].request, 0xC008ED0Eul);
         EXPECT_EQ(p.requests[0].error, EIO);
         // errno and result are alternatives, and the one not given stays 0. That zero cannot be
         // mistaken for a given value, because errno=0 and result=0 are both refused in the next
         // test.
         EXPECT_EQ(p.requests[0].result, 0);
         // Without from-call the fault applies from call 1, the first, since calls are counted
         // from 1.
         EXPECT_EQ(p.requests[0].from_call, 1u);
       }},
      {"request=60706:result=3:from-call=3",
       [](const FaultPlan& p) {
         ASSERT_EQ(p.requests.size(), 1u);
         // Numbers may be decimal or hex: 60706 is 14*4096 + 13*256 + 34, which is 0xED22.
         EXPECT_EQ(p.requests[0].request, 0xED22ul);
         EXPECT_EQ(p.requests[0].error, 0);
         EXPECT_EQ(p.requests[0].result, 3);
         EXPECT_EQ(p.requests[0].from_call, 3u);
       }},
      {"request=0x4008ED2F:errno=22",
       [](const FaultPlan& p) { EXPECT_EQ(p.requests.at(0).error, EINVAL); }},
      {"request=set-ID:errno=EIO:from-call=1",
       [](const FaultPlan& p) {
         // The name set-ID gives the same number that the first row writes out in hex. Here at()
         // stands in for a size check: with no entry it throws, and the test fails instead of
         // reading past the end.
         EXPECT_EQ(p.requests.at(0).request, 0xC008ED0Eul);
         EXPECT_EQ(p.requests.at(0).from_call, 1u);
       }},
      {"map-error=ENOMEM", [](const FaultPlan& p) { EXPECT_EQ(p.map_error, ENOMEM); }},
      {"icu-response=0x4079020e", [](const FaultPlan& p) { EXPECT_EQ(p.icu_response, 0x4079020Eu); }},
      {"hsp-stuck=0x302c:5",
       [](const FaultPlan& p) {
         // The value is dereferenced below, so its presence is asserted first. The pair holds the
         // register and then the low half, in the order they are written around the colon.
         ASSERT_TRUE(p.hsp_stuck);
         EXPECT_EQ(p.hsp_stuck->first, 0x302Cu);
         EXPECT_EQ(p.hsp_stuck->second, 5u);
       }},
      {"hsp-stuck=0x3030:0xffff", [](const FaultPlan& p) { EXPECT_EQ(p.hsp_stuck->second, 0xFFFFu); }},
      {"autoloader-busy", [](const FaultPlan& p) { EXPECT_TRUE(p.autoloader_busy); }},
      {"attach-fails=0", [](const FaultPlan& p) { EXPECT_EQ(p.attach_fails_index, 0u); }},
      {"batch-never-cleared=3", [](const FaultPlan& p) { EXPECT_EQ(p.batch_never_cleared, 3u); }},
      {"busy-before-sentinel=0x7", [](const FaultPlan& p) { EXPECT_EQ(p.busy_before_sentinel, 7u); }},
      {"sentinel-never-cleared", [](const FaultPlan& p) { EXPECT_TRUE(p.sentinel_never_cleared); }},
      {"start-never-cleared", [](const FaultPlan& p) { EXPECT_TRUE(p.start_never_cleared); }},
      {"call-phase-never-cleared=2", [](const FaultPlan& p) { EXPECT_EQ(p.call_phase_never_cleared, 2u); }},
      {"call-phase-never-cleared=2:from-call=300",
       [](const FaultPlan& p) {
         // Two numbers with different bases: the phase is counted from 0, so 2 is the third phase,
         // while from-call counts from 1.
         EXPECT_EQ(p.call_phase_never_cleared, 2u);
         EXPECT_EQ(p.call_phase_never_cleared_from_call, 300u);
         // from-call is also taken by corrupt-output-every; given here, it must not switch that
         // fault on.
         EXPECT_FALSE(p.corrupt_output_every);
       }},
      {"corrupt-output-every=500",
       [](const FaultPlan& p) {
         EXPECT_EQ(p.corrupt_output_every, 500u);
         EXPECT_EQ(p.corrupt_output_from_call, 1u);
         // Each of the two faults keeps its own starting call. This and the line above check that
         // both stay at 1 when no from-call is written.
         EXPECT_EQ(p.call_phase_never_cleared_from_call, 1u);
       }},
      {"corrupt-output-every=0x10:from-call=3", [](const FaultPlan& p) {
         // The period is read as hex when it has the 0x prefix: 0x10 is 16, not 10.
         EXPECT_EQ(p.corrupt_output_every, 16u);
         EXPECT_EQ(p.corrupt_output_from_call, 3u);
       }},
      {"silent-after-startup", [](const FaultPlan& p) { EXPECT_TRUE(p.silent_after_startup); }},
      {" autoloader-busy ; ;start-never-cleared;",
       [](const FaultPlan& p) {
         // Blanks around an item are dropped, and the blank item between the semicolons and the
         // trailing semicolon are skipped without an error.
         EXPECT_TRUE(p.autoloader_busy);
         EXPECT_TRUE(p.start_never_cleared);
         EXPECT_FALSE(p.sentinel_never_cleared);
       }},
      {"request=0xed22:errno=EIO;request=0xed23:result=1",
       [](const FaultPlan& p) {
         // Request faults add up in the order written instead of the later one replacing the
         // earlier, so one plan can fail several requests.
         ASSERT_EQ(p.requests.size(), 2u);
         EXPECT_EQ(p.requests[1].request, 0xED23ul);
         EXPECT_EQ(p.requests[1].result, 1);
       }},
      {"",
       [](const FaultPlan& p) {
         EXPECT_TRUE(p.requests.empty());
         EXPECT_FALSE(p.map_error || p.icu_response || p.hsp_stuck || p.autoloader_busy);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto plan = parse_fault_plan(c.text);
    // Reading *plan without a value would be undefined, so this has to be an ASSERT. It stands in
    // the test body, so one refused text ends the whole test and later rows do not run; the
    // parser's message is printed only then.
    ASSERT_TRUE(plan.has_value()) << plan.error();
    // An ASSERT that fails inside check returns from the lambda alone, so the loop still goes on
    // to the next row.
    c.check(*plan);
  }
}

// Every refusal names the item and says what was expected there.
TEST(FaultPlan, BadTextIsRefusedNamingTheItemAndWhatWasExpected) {
  // Tails shared by several messages below. The messages are compared whole, so a name added,
  // dropped or moved in the parser's list has to be changed here in the same place.
  const std::string errnos = "a number from 1 to 4095 or one of EPERM ENOENT EIO ENXIO EBADF EAGAIN ENOMEM EACCES "
                             "EFAULT EBUSY EEXIST ENODEV EINVAL ENOSPC ENOTTY ETIMEDOUT EOPNOTSUPP";
  // Written out by hand, not built from abi::requests, so a change to the expected names must be
  // repeated here. Case counts: set-ID is a name, set-id is refused below.
  const std::string requests = "a request number or one of attach attach-buffer detach-buffer set-ID "
                               "detach-all-buffers mailbox stop-monitoring start-monitoring accumulate-errors "
                               "notify-reset set-secondary-ID";
  // Pairs of text and full message. Both are std::string because many messages are joined at run
  // time. The rows cover both ends of ranges: 0x10000 is just past the low half's 0xffff, and
  // 0x1ffffffff needs 33 bits and must be refused, not cut to 32. In 'autoloader-busy;oops' one
  // bad item refuses the whole plan, and only that item is quoted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"explode",
       "unknown fault 'explode': expected one of request, map-error, icu-response, hsp-stuck, autoloader-busy, "
       "attach-fails, batch-never-cleared, busy-before-sentinel, sentinel-never-cleared, start-never-cleared, "
       "call-phase-never-cleared, corrupt-output-every, silent-after-startup"},
      {"request=0xc008ed0e", "fault 'request=0xc008ed0e': needs errno=E or result=R"},
      {"request=zz:errno=EIO", "fault 'request=zz:errno=EIO': bad request 'zz': expected " + requests},
      {"request=0xed22:errno=EWHAT", "fault 'request=0xed22:errno=EWHAT': bad errno 'EWHAT': expected " + errnos},
      {"request=0xed22:errno=0", "fault 'request=0xed22:errno=0': bad errno '0': expected " + errnos},
      {"request=0xed22:result=0",
       "fault 'request=0xed22:result=0': bad result '0': expected a number from 1 to 2147483647"},
      {"request=0xed22:errno=EIO:result=1",
       "fault 'request=0xed22:errno=EIO:result=1': unexpected 'result=1': expected from-call=K"},
      {"request=0xed22:speed=3", "fault 'request=0xed22:speed=3': unexpected 'speed=3': expected errno=E or result=R"},
      {"request=0xed22:errno=EIO:from-call=0",
       "fault 'request=0xed22:errno=EIO:from-call=0': bad from-call '0': expected a number from 1 to "
       "18446744073709551615 (the first call is 1)"},
      {"request=0x1ffffffff:errno=EIO",
       "fault 'request=0x1ffffffff:errno=EIO': bad request '0x1ffffffff': expected " + requests},
      {"hsp-stuck=0x3034:5", "fault 'hsp-stuck=0x3034:5': bad register '0x3034': expected 0x302c or 0x3030"},
      {"hsp-stuck=0x302c:0", "fault 'hsp-stuck=0x302c:0': bad low half '0': expected a number from 0x1 to 0xffff"},
      {"hsp-stuck=0x302c:0x10000",
       "fault 'hsp-stuck=0x302c:0x10000': bad low half '0x10000': expected a number from 0x1 to 0xffff"},
      {"hsp-stuck=0x302c",
       "fault 'hsp-stuck=0x302c': bad value '0x302c': expected REGISTER:LOW, REGISTER 0x302c or 0x3030, LOW a "
       "number from 0x1 to 0xffff"},
      {"map-error=", "fault 'map-error=': bad errno '': expected " + errnos},
      {"icu-response=-1", "fault 'icu-response=-1': bad word '-1': expected a number from 0x0 to 0xffffffff"},
      {"attach-fails=x", "fault 'attach-fails=x': bad index 'x': expected a number from 0 to 4294967295"},
      {"autoloader-busy=1", "fault 'autoloader-busy' takes no value"},
      {"batch-never-cleared=x", "fault 'batch-never-cleared=x': bad batch 'x': expected a number from 0 to 4294967295"},
      {"autoloader-busy;oops", "unknown fault 'oops': expected one of request, map-error, icu-response, hsp-stuck, "
                               "autoloader-busy, attach-fails, batch-never-cleared, busy-before-sentinel, "
                               "sentinel-never-cleared, start-never-cleared, call-phase-never-cleared, "
                               "corrupt-output-every, silent-after-startup"},
      {"corrupt-output-every=0",
       "fault 'corrupt-output-every=0': bad period '0': expected a number from 1 to 18446744073709551615"},
      {"corrupt-output-every",
       "fault 'corrupt-output-every': bad period '': expected a number from 1 to 18446744073709551615"},
      {"corrupt-output-every=5:from-call=0",
       "fault 'corrupt-output-every=5:from-call=0': bad from-call '0': expected a number from 1 to "
       "18446744073709551615 (the first call is 1)"},
      {"call-phase-never-cleared=1:calls=3",
       "fault 'call-phase-never-cleared=1:calls=3': unexpected 'calls=3': expected from-call=K"},
      {"call-phase-never-cleared=1:from-call=2:from-call=3",
       "fault 'call-phase-never-cleared=1:from-call=2:from-call=3': unexpected 'from-call=3': from-call is given "
       "once"},
      {"call-phase-never-cleared=x:from-call=2",
       "fault 'call-phase-never-cleared=x:from-call=2': bad phase 'x': expected a number from 0 to 4294967295"},
      {"busy-before-sentinel=0",
       "fault 'busy-before-sentinel=0': bad low half '0': expected a number from 0x1 to 0xffff"},
      {"busy-before-sentinel=0x10000",
       "fault 'busy-before-sentinel=0x10000': bad low half '0x10000': expected a number from 0x1 to 0xffff"},
      // A request's name is written as the request table has it, with '-' for each space.
      {"request=set-id:errno=EIO", "fault 'request=set-id:errno=EIO': bad request 'set-id': expected " + requests},
      {"request=detach buffer:errno=EIO",
       "fault 'request=detach buffer:errno=EIO': bad request 'detach buffer': expected " + requests},
      {"request=attach-:errno=EIO", "fault 'request=attach-:errno=EIO': bad request 'attach-': expected " + requests},
      {"request=:errno=EIO", "fault 'request=:errno=EIO': bad request '': expected " + requests},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    const auto plan = parse_fault_plan(text);
    // error() is read only once the result is known to hold no plan. A text wrongly accepted ends
    // the test here.
    ASSERT_FALSE(plan.has_value());
    // Equality, not a substring match: the wording, the quoted item and the order of the listed
    // names are all fixed by this test.
    EXPECT_EQ(plan.error(), error);
  }
}

// Calls were once counted from 0 by a request fault's `from=N`: a plan in that form is refused
// with the form that means the same, never read one call off.
TEST(FaultPlan, TheOldZeroBasedFromIsRefusedNamingItsNewForm) {
  // The message works out the replacement, N+1: from=1 becomes from-call=2 and from=0 becomes
  // from-call=1. For -1, which is no valid count, it falls back to the literal N+1. The last row
  // shows that call-phase-never-cleared gives the same help as a request fault.
  const std::pair<const char*, const char*> cases[] = {
      {"request=0xc008ed0c:errno=EIO:from=1",
       "fault 'request=0xc008ed0c:errno=EIO:from=1': 'from=1' is no longer taken: calls are counted from 1 with "
       "from-call=K (the old from=N, which counted from 0, is from-call=2)"},
      {"request=set-ID:result=2:from=0",
       "fault 'request=set-ID:result=2:from=0': 'from=0' is no longer taken: calls are counted from 1 with "
       "from-call=K (the old from=N, which counted from 0, is from-call=1)"},
      {"request=0xed22:errno=EIO:from=-1",
       "fault 'request=0xed22:errno=EIO:from=-1': 'from=-1' is no longer taken: calls are counted from 1 with "
       "from-call=K (the old from=N, which counted from 0, is from-call=N+1)"},
      {"call-phase-never-cleared=1:from=3",
       "fault 'call-phase-never-cleared=1:from=3': 'from=3' is no longer taken: calls are counted from 1 with "
       "from-call=K (the old from=N, which counted from 0, is from-call=4)"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    const auto plan = parse_fault_plan(text);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), error);
  }
}

// The help says what each fault takes and what the values may be, in lines a terminal shows whole.
TEST(FaultPlan, TheSyntaxSaysWhatEachFaultTakesInShortLines) {
  const std::string syntax(fault_plan_syntax());
  // The fragments pin layout as well as words: two leading blanks mark an entry, a closing newline
  // says nothing follows on that line, and the last one spans a line break. Rewrapping the help
  // can therefore fail this test.
  for (const char* takes : {
           "  request=REQUEST:errno=E[:from-call=K]\n", "  request=REQUEST:result=R[:from-call=K]\n",
           "  hsp-stuck=REGISTER:LOW", "REGISTER, 0x302c or 0x3030, keeps the low half LOW\n",
           "(0x1 to 0xffff) whatever the host writes", "  call-phase-never-cleared=N[:from-call=K]\n",
           "  corrupt-output-every=P[:from-call=K]\n", "  autoloader-busy ", "Calls are counted from 1",
           "batches and phases are numbered\nfrom 0",
       }) {
    EXPECT_THAT(syntax, ::testing::HasSubstr(takes));
  }
  // Walks the help line by line; start is the first character of the line being measured.
  std::size_t start = 0;
  while (start < syntax.size()) {
    const std::size_t end = syntax.find('\n', start);
    // On a last line without a newline, end is npos and the count is huge; substr clips it to the
    // rest of the text.
    const std::string line = syntax.substr(start, end - start);
    // At most 99 bytes, the newline not counted.
    EXPECT_LT(line.size(), 100u) << line;
    // The npos case has to be handled apart: npos + 1 wraps to 0, and the loop would start over
    // for ever.
    start = end == std::string::npos ? syntax.size() : end + 1;
  }
}

// Every request of the table is named by its name as well as its number, and the syntax lists it.
TEST(FaultPlan, RequestsAreNamedFromTheRequestTable) {
  // Driven by the table itself, so a new request is covered here without an edit. The help must
  // show each name after a blank, then one or more blanks and the number as 0x with eight hex
  // digits; those blanks keep attach from matching on the line of attach-buffer.
  for (const auto& info : abi::requests) {
    std::string written(info.name);
    // Changed in place, hence the copy above: a name of several words, such as set secondary ID,
    // is written set-secondary-ID in a plan.
    std::ranges::replace(written, ' ', '-');
    SCOPED_TRACE(written);
    // from-call=2 differs from the default of 1, so the check below shows that the option was
    // really read after a name.
    const auto plan = parse_fault_plan("request=" + written + ":errno=EIO:from-call=2");
    ASSERT_TRUE(plan.has_value()) << plan.error();
    ASSERT_EQ(plan->requests.size(), 1u);
    EXPECT_EQ(plan->requests[0].request, info.number);
    EXPECT_EQ(plan->requests[0].error, EIO);
    EXPECT_EQ(plan->requests[0].from_call, 2u);
    // The help lists it with its number.
    EXPECT_THAT(std::string(fault_plan_syntax()),
                ::testing::ContainsRegex(fmt::format(" {} +0x{:08x}", written, info.number)));
  }
}

}  // namespace
}  // namespace zel_sim
