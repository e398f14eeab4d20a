// ncnn::Mat allocation: the layout ncnn uses, and sizes whose byte count does
// not fit size_t, which must give an empty Mat rather than a short block the
// next write overruns.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ncnn/mat.h"

namespace {

TEST(Mat, ChannelsStartOn16ByteBoundaries) {
    const ncnn::Mat m(3, 2, 2);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.cstep, 8u);
    EXPECT_EQ(m.total(), 16u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m.data) % 16, 0u);
}

TEST(Mat, SizesOverflowingTheByteCountGiveAnEmptyMat) {
    struct Row {
        const char* name;
        int dims, w, h, c;
        size_t elemsize;
    };
    const Row rows[] = {
        {"ProductOfThreeWraps", 3, 1240128651, 1239571936, 3, 4},
        {"AllMaximal", 3, INT_MAX, INT_MAX, INT_MAX, 4},
        {"PlaneTimesElementWraps", 3, INT_MAX, INT_MAX, 1, 8},
        {"TwoDimensionsWrap", 2, INT_MAX, INT_MAX, 1, 4},
        {"HugeElementSize", 1, INT_MAX, 1, 1, static_cast<size_t>(1) << 40},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Through the constructors and through create() on a live Mat.
        ncnn::Mat made = r.dims == 3   ? ncnn::Mat(r.w, r.h, r.c, r.elemsize)
                         : r.dims == 2 ? ncnn::Mat(r.w, r.h, r.elemsize)
                                       : ncnn::Mat(r.w, r.elemsize);
        ncnn::Mat recreated(4, 4, 4);
        if (r.dims == 3)
            recreated.create(r.w, r.h, r.c, r.elemsize);
        else if (r.dims == 2)
            recreated.create(r.w, r.h, r.elemsize);
        else
            recreated.create(r.w, r.elemsize);
        for (const ncnn::Mat* m : {&made, &recreated}) {
            EXPECT_TRUE(m->empty());
            EXPECT_EQ(m->data, nullptr);
            EXPECT_EQ(m->refcount, nullptr);
            EXPECT_EQ(m->dims, 0);
            EXPECT_EQ(m->total(), 0u);
        }
    }
}

}  // namespace
