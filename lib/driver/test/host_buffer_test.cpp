// Host buffers and their attachment to the simulated device.
#include <zel_driver/host_buffer.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <variant>

#include <unistd.h>

#include <gtest/gtest.h>

#include <zel_driver/kernel.h>

#include "sim_device.h"

namespace zel_driver {
namespace {

TEST(HostBuffer, IsZeroedPageAlignedAndExactlyTheRequestedSize) {
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  // The sizes sit on both sides of a 4096-byte boundary. The buffer must report the size asked
  // for, not one rounded up to whole pages.
  for (std::uint64_t size : {std::uint64_t{1}, std::uint64_t{4095}, std::uint64_t{4096}, std::uint64_t{4097},
                             std::uint64_t{1} << 20}) {
    SCOPED_TRACE(size);
    auto buffer = HostBuffer::create(size);
    ASSERT_TRUE(buffer.has_value()) << buffer.error().debug_string();
    EXPECT_EQ(buffer->size(), size);
    EXPECT_EQ(buffer->bytes().size(), size);
    EXPECT_EQ(buffer->bytes_mut().size(), size);
    EXPECT_EQ(buffer->address() % page, 0u);
    EXPECT_EQ(buffer->address(), reinterpret_cast<std::uintptr_t>(buffer->bytes().data()));
    for (std::uint8_t b : buffer->bytes()) ASSERT_EQ(b, 0);
    // Writing the last byte through the mutable view and reading it through the const one shows
    // that both cover the same memory up to its end.
    buffer->bytes_mut().back() = 0x5A;
    EXPECT_EQ(buffer->bytes().back(), 0x5A);
  }
}

TEST(HostBuffer, RefusedMappingIsAnIoError) {
  // Zero is no valid mapping length, 1 << 62 is beyond the address space, and the largest value
  // would wrap round to 0 if rounded up to a whole page. Each must come back as an error, not as a
  // small or empty buffer.
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1} << 62, ~std::uint64_t{0}}) {
    auto buffer = HostBuffer::create(size);
    ASSERT_FALSE(buffer.has_value()) << size;
    const IoFailure* io = buffer.error().get<IoFailure>();
    ASSERT_NE(io, nullptr) << buffer.error().debug_string();
    EXPECT_EQ(io->operation, "allocate pinned host buffer");
    ASSERT_TRUE(std::holds_alternative<OsError>(io->source));
    // The errno may differ between these sizes, so the loop asks only for a nonzero code. The
    // exact one is pinned for size zero below.
    EXPECT_NE(std::get<OsError>(io->source).code, 0);
  }
  EXPECT_EQ(HostBuffer::create(0).error(), DriverError::io("allocate pinned host buffer", EINVAL));
}

TEST(HostBuffer, MovesOwnership) {
  HostBuffer a = HostBuffer::create(8192).value();
  const std::uint64_t address = a.address();
  HostBuffer b = std::move(a);
  // The mapping stays where it is when its owner moves, so an address handed out earlier remains
  // valid.
  EXPECT_EQ(b.address(), address);
  EXPECT_EQ(b.size(), 8192u);
  b = HostBuffer::create(100).value();  // releases the first mapping
  EXPECT_EQ(b.size(), 100u);
}

// Members are destroyed in reverse order, so the buffer is released before the device closes. Its
// 0x3000 bytes leave room for tests that attach several pages of it separately.
class Attach : public testing::Test {
 protected:
  Device device = test::open_sim();
  HostBuffer buffer = HostBuffer::create(0x3000).value();
};

TEST_F(Attach, SendsTheIndexSizeAndAddress) {
  ASSERT_TRUE(device.attach_buffer(5, buffer.address(), buffer.size()).has_value());
  const auto table = zel_sim::attachments();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].index, 5u);
  EXPECT_EQ(table[0].address, buffer.address());
  EXPECT_EQ(table[0].size, 0x3000u);
  EXPECT_EQ(zel_sim::requests().back().request, kernel::attach_buffer);
  device.detach_buffer(5);
  EXPECT_TRUE(zel_sim::attachments().empty());
  EXPECT_EQ(zel_sim::requests().back().request, kernel::detach_buffer);
  EXPECT_EQ(zel_sim::requests().back().argument, 5u);
  EXPECT_TRUE(zel_sim::protocol_log().empty()) << zel_sim::report();
}

TEST_F(Attach, SizeIsCheckedBeforeAnyRequest) {
  struct Case {
    std::uint64_t size;
    const char* text;
  };
  // Cut to 32 bits, 1 << 32 would become 0 and (1 << 32) + 5 would become 5. The check therefore
  // has to look at the 64-bit size, and the unchanged request count shows that it runs before
  // anything is sent.
  for (const Case c : {Case{std::uint64_t{1} << 32, "host buffer too large"},
                       Case{(std::uint64_t{1} << 32) + 5, "host buffer too large"},
                       Case{~std::uint64_t{0}, "host buffer too large"}, Case{0, "empty host buffer"}}) {
    const std::size_t before = zel_sim::requests().size();
    auto r = device.attach_buffer(0, buffer.address(), c.size);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), DriverError::invalid(c.text));
    EXPECT_EQ(zel_sim::requests().size(), before);
  }
  // The largest 32-bit size goes to the driver (which refuses memory that is not there).
  (void)device.attach_buffer(0, buffer.address(), 0xFFFFFFFF);
  // Only the sending is checked: the size passes the range check, whatever the driver then
  // answers.
  EXPECT_EQ(zel_sim::requests().back().request, kernel::attach_buffer);
}

TEST_F(Attach, RefusedAttachIsAnIoError) {
  zel_sim::FaultPlan plan;
  // The fault applies to index 3, the one attached below. Unlike a failed detach, the expected
  // error carries no buffer index.
  plan.attach_fails_index = 3;
  zel_sim::set_faults(plan);
  auto r = device.attach_buffer(3, buffer.address(), buffer.size());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DriverError::io("attach host buffer", EINVAL));
  EXPECT_TRUE(zel_sim::attachments().empty());
}

TEST_F(Attach, DetachAllSendsItsRequest) {
  ASSERT_TRUE(device.attach_buffer(1, buffer.address(), 0x1000).has_value());
  ASSERT_TRUE(device.attach_buffer(2, buffer.address() + 0x1000, 0x1000).has_value());
  ASSERT_TRUE(device.detach_all_buffers().has_value());
  EXPECT_TRUE(zel_sim::attachments().empty());
  EXPECT_EQ(zel_sim::requests().back().request, kernel::detach_all_buffers);
  EXPECT_EQ(zel_sim::requests().back().argument, 0u);

  // The fault is set only after the successful call above, so one test covers both outcomes.
  zel_sim::set_faults(test::failing_request(kernel::detach_all_buffers, EBUSY));
  auto r = device.detach_all_buffers();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DriverError::io("detach all host buffers", EBUSY));
  EXPECT_EQ(r.error().to_string(), "detach all host buffers: Device or resource busy");
}

TEST_F(Attach, ScopedAttachmentDetachesItsIndexOnRelease) {
  {
    auto attachment = BufferAttachment::create(device, 7, buffer.address(), buffer.size());
    ASSERT_TRUE(attachment.has_value()) << attachment.error().debug_string();
    EXPECT_EQ(attachment->index(), 7u);
    ASSERT_EQ(zel_sim::attachments().size(), 1u);
    BufferAttachment moved = std::move(*attachment);  // the moved-from one detaches nothing
    EXPECT_EQ(zel_sim::attachments().size(), 1u);
  }
  EXPECT_TRUE(zel_sim::attachments().empty());
  // Counts detaches over the recorded requests, so a second one sent by the moved-from attachment
  // would show here even though the table is already empty.
  std::size_t detaches = 0;
  for (const auto& r : zel_sim::requests()) detaches += r.request == kernel::detach_buffer;
  EXPECT_EQ(detaches, 1u);
  EXPECT_TRUE(zel_sim::protocol_log().empty()) << zel_sim::report();
}

TEST_F(Attach, FailedScopedAttachmentLeavesNothingToDetach) {
  zel_sim::FaultPlan plan;
  plan.attach_fails_index = 0;
  zel_sim::set_faults(plan);
  {
    auto attachment = BufferAttachment::create(device, 0, buffer.address(), buffer.size());
    ASSERT_FALSE(attachment.has_value());
    EXPECT_EQ(attachment.error(), DriverError::io("attach host buffer", EINVAL));
  }
  // A failed create yields no attachment, so leaving the scope must not send a detach for an index
  // the driver never accepted.
  for (const auto& r : zel_sim::requests()) EXPECT_NE(r.request, kernel::detach_buffer);
  auto empty = BufferAttachment::create(device, 0, buffer.address(), 0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), DriverError::invalid("empty host buffer"));
}

// A detach the driver refuses, by errno or by a positive result, and how the error shows it.
struct DetachFault {
  const char* what;
  // The errno the request fails with, or 0 when the fault is a positive result instead.
  int error;
  int result;
  // The source expected in the error, built from whichever of the two values above is nonzero.
  IoSource source;
  const char* display;  // for index 2
};
const DetachFault detach_faults[] = {
    {"errno EIO", EIO, 0, OsError{EIO}, "detach host buffer 2: Input/output error"},
    {"result 1", 0, 1, RequestReturned{1}, "detach host buffer 2: request returned 1"},
};

TEST_F(Attach, FailedDetachIsReportedAndKeepsTheBufferMapped) {
  for (const DetachFault& fault : detach_faults) {
    SCOPED_TRACE(fault.what);
    // Declared outside the inner scope so that it also sees what is reported while the attachment
    // and the buffer are released.
    test::Events events;
    {
      HostBuffer owned = HostBuffer::create(0x2000).value();
      auto attachment = BufferAttachment::create(device, 2, owned).value();
      EXPECT_EQ(zel_sim::attachments().at(0).address, owned.address());
      EXPECT_EQ(zel_sim::attachments().at(0).size, 0x2000u);
      // Set after the attach, so the buffer is really in the driver's table when the detach is
      // refused.
      zel_sim::set_faults(test::failing_request(kernel::detach_buffer, fault.error, fault.result));
      auto r = attachment.detach();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), DriverError::io("detach host buffer", fault.source, 2));
      EXPECT_EQ(r.error().to_string(), fault.display);
      // The driver may still use the memory after a refused detach, so the buffer is marked to
      // stay mapped beyond its owner's life.
      EXPECT_TRUE(owned.kept_mapped());
      // After one attempt the attachment counts as done even though it failed: a further call
      // succeeds without a request.
      EXPECT_TRUE(attachment.detach().has_value()) << "a second detach sent another request";
    }  // the attachment sends nothing more; the buffer's release leaves its mapping in place
    test::expect_event(events, "host buffer detach failed", zel_diag::Level::warn,
                       {{"index", "2"}, {"error", fault.display}});
    test::expect_nothing_unmapped_under_the_device();
    // The next case attaches index 2 on the same device and reads table entry 0, so nothing may be
    // left over from this one.
    test::detach_what_the_driver_kept(device);
  }
}

TEST_F(Attach, FailingDetachOnReleaseWarnsAndKeepsTheBufferMapped) {
  test::Events events;
  {
    // The order of declaration matters: the attachment is destroyed first, so its failed detach
    // can still mark the buffer before the buffer's own release decides whether to unmap.
    HostBuffer owned = HostBuffer::create(0x1000).value();
    auto attachment = BufferAttachment::create(device, 2, owned).value();
    zel_sim::set_faults(test::failing_request(kernel::detach_buffer, EIO));
  }
  EXPECT_EQ(zel_sim::requests().back().request, kernel::detach_buffer);
  EXPECT_EQ(zel_sim::requests().back().result, -1);
  EXPECT_EQ(events.with_message("host buffer detach failed").size(), 1u);
  test::expect_nothing_unmapped_under_the_device();
  // Attached by address, the memory is the caller's: release can only warn.
  {
    // This overload gets an address and a size but no HostBuffer, so there is no owner to mark.
    // The detach fault is still in force, which brings the warnings to two, while kept_mapped()
    // stays false.
    auto attachment = BufferAttachment::create(device, 3, buffer.address(), buffer.size());
    ASSERT_TRUE(attachment.has_value());
  }
  EXPECT_EQ(events.with_message("host buffer detach failed").size(), 2u);
  EXPECT_FALSE(buffer.kept_mapped());
  test::detach_what_the_driver_kept(device);
}

TEST(HostBuffer, AKeptMappingSurvivesReleaseAndMoves) {
  HostBuffer kept = HostBuffer::create(4096).value();
  kept.keep_mapped();
  // Taken before the moves, because no HostBuffer refers to this mapping once `moved` is replaced.
  std::uint8_t* data = kept.data();
  HostBuffer moved = std::move(kept);
  EXPECT_TRUE(moved.kept_mapped());
  // The mark travels with the mapping: the moved-from buffer owns nothing and must not keep it.
  EXPECT_FALSE(kept.kept_mapped());
  moved = HostBuffer::create(100).value();  // replaces it without unmapping it
  data[4095] = 0x5A;                        // still mapped, still writable
  EXPECT_EQ(data[4095], 0x5A);
}

}  // namespace
}  // namespace zel_driver
