#include "osc/OscArgumentReaders.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Arguments after a 4-byte argument sit at offsets that are not 8-byte
// aligned; the readers must cope (run under UBSan to see the difference).
TEST(OscArgumentReadersTest, ReadsEveryTypeAtAnyOffset) {
    lo_message m = lo_message_new();
    const unsigned char bytes[] = {1, 2, 3, 4, 5};
    lo_blob blob = lo_blob_new(sizeof bytes, bytes);
    lo_message_add_int32(m, 7);
    lo_message_add_int32(m, -42);
    lo_message_add_float(m, 0.25f);
    lo_message_add_int64(m, -1234567890123LL);
    lo_message_add_int32(m, 9);
    lo_message_add_double(m, 3.5);
    lo_message_add_string(m, "hello");
    lo_message_add_blob(m, blob);
    lo_message_add_int32(m, 11);

    ASSERT_STREQ(lo_message_get_types(m), "iifhidsbi");
    lo_arg** v = lo_message_get_argv(m);
    EXPECT_EQ(oscArgInt32(v[0]), 7);
    EXPECT_EQ(oscArgInt32(v[1]), -42);
    EXPECT_EQ(oscArgFloat32(v[2]), 0.25f);
    EXPECT_EQ(oscArgInt64(v[3]), -1234567890123LL);
    EXPECT_EQ(oscArgInt32(v[4]), 9);
    EXPECT_EQ(oscArgFloat64(v[5]), 3.5);
    EXPECT_STREQ(oscArgString(v[6]), "hello");
    ASSERT_EQ(oscArgBlobSize(v[7]), 5);
    EXPECT_EQ(std::memcmp(oscArgBlobData(v[7]), bytes, sizeof bytes), 0);
    EXPECT_EQ(oscArgInt32(v[8]), 11);

    lo_blob_free(blob);
    lo_message_free(m);
}

} // namespace
