// Cutting a medium's sample table back, as a resumed recording does with the samples it appended
// after its last checkpoint.

#include "SampleTable.h"

#include <gtest/gtest.h>

TEST(SampleTable, TruncateKeepsTheFirstSamplesAsTheyWere)
{
    // Reordered video: I0 P3 B1 B2 P6 B4 B5, 100 units a frame, stored back to back in two chunks.
    const int32_t offsets[] = {100, 300, 0, 0, 300, 0, 0};
    SampleTable table;
    for (int i = 0; i < 7; ++i)
        table.append(i < 4 ? 1000 + 10 * i : 5000 + 10 * i, 10, 1, 100, offsets[i], i == 0 ? 0 : SampleFlag::NotSync, 1);
    SampleTable::SampleInfo before[4];
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(table.sampleInfo(uint64_t(i), &before[i]));

    table.truncate(9); // more than there are: nothing changes
    EXPECT_EQ(table.sampleCount(), 7u);

    table.truncate(4);
    EXPECT_EQ(table.sampleCount(), 4u);
    EXPECT_EQ(table.duration(), 400);
    EXPECT_EQ(table.displayEnd(), 500); // P3 is shown from 400 to 500
    EXPECT_EQ(table.totalBytes(), 40u);
    for (int i = 0; i < 4; ++i) {
        SampleTable::SampleInfo s;
        ASSERT_TRUE(table.sampleInfo(uint64_t(i), &s));
        EXPECT_EQ(s.decodeTime, before[i].decodeTime);
        EXPECT_EQ(s.displayOffset, before[i].displayOffset);
        EXPECT_EQ(s.offset, before[i].offset);
        EXPECT_EQ(s.flags, before[i].flags);
    }
    SampleTable::SampleInfo gone;
    EXPECT_FALSE(table.sampleInfo(4, &gone));
    EXPECT_EQ(table.indexAtDisplayTime(450), 1);
    EXPECT_EQ(table.indexAtDisplayTime(650), -1);

    // Appending goes on from the kept samples' end.
    table.append(9000, 10, 1, 100, 100, 0, 1);
    SampleTable::SampleInfo next;
    ASSERT_TRUE(table.sampleInfo(4, &next));
    EXPECT_EQ(next.decodeTime, 400);
    EXPECT_EQ(next.offset, 9000u);
}
