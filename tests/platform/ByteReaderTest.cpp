/*
 * Tests for ByteReader: reads move forward through the buffer in either byte order, and a read
 * that would go past the end fails. Such a failure leaves the output untouched, leaves the reader
 * failed for every later read, and reports nothing remaining. A null buffer reads as empty
 * whatever length it is given. putU32be and putU32le are checked only by the first byte they
 * write, 0xA0 for big-endian and 0xD0 for little-endian.
 */
#include "platform/ByteReader.h"

#include <gtest/gtest.h>

using platform::ByteReader;

TEST(ByteReader, ReadsBothByteOrders) {
    const uint8_t buf[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    ByteReader le(buf, sizeof buf);
    uint32_t a = 0;
    uint16_t b = 0;
    ASSERT_TRUE(le.u32le(a));
    ASSERT_TRUE(le.u16le(b));
    EXPECT_EQ(a, 0x04030201u);
    EXPECT_EQ(b, 0x0605u);

    ByteReader be(buf, sizeof buf);
    ASSERT_TRUE(be.u32be(a));
    ASSERT_TRUE(be.u16be(b));
    EXPECT_EQ(a, 0x01020304u);
    EXPECT_EQ(b, 0x0506u);

    uint8_t out[4];
    platform::putU32be(out, 0xA0B0C0D0);
    EXPECT_EQ(out[0], 0xA0);
    platform::putU32le(out, 0xA0B0C0D0);
    EXPECT_EQ(out[0], 0xD0);
}

TEST(ByteReader, RefusesToReadPastTheEndAndStaysFailed) {
    const uint8_t buf[] = {1, 2, 3};
    ByteReader r(buf, sizeof buf);
    uint32_t v = 0xdeadbeef;
    EXPECT_FALSE(r.u32le(v));
    EXPECT_EQ(v, 0xdeadbeefu);  // untouched on failure
    uint8_t one = 0;
    EXPECT_FALSE(r.u8(one)) << "a failed reader must not resume";
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);

    // A huge length from a peer must not wrap the bounds check.
    ByteReader r2(buf, sizeof buf);
    const uint8_t* p = nullptr;
    ASSERT_TRUE(r2.skip(1));
    // After skip(1), two bytes remain, so a view of SIZE_MAX bytes must fail rather than let
    // position plus length wrap past zero, and p must stay null.
    EXPECT_FALSE(r2.view(p, SIZE_MAX));
    EXPECT_EQ(p, nullptr);
}

TEST(ByteReader, NullBufferIsEmpty) {
    ByteReader r(nullptr, 100);
    uint8_t v;
    EXPECT_FALSE(r.u8(v));
    EXPECT_TRUE(ByteReader(nullptr, 0).has(0));
}
