// The growing buffer against std::vector as its model, and appends whose
// source is the buffer's own storage, which growing moves.
#include "util/grow_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using kv::util::GrowBuffer;

template <class T>
std::vector<T> values(const GrowBuffer<T>& b) {
    return std::vector<T>(b.data(), b.data() + b.size());
}

TEST(GrowBuffer, AgreesWithAVectorOverRandomOperations) {
    std::mt19937 rng(7);
    GrowBuffer<std::uint32_t> buf;
    std::vector<std::uint32_t> model;
    for (int step = 0; step < 5000; ++step) {
        switch (rng() % 7) {
            case 0:
            case 1: {
                auto v = static_cast<std::uint32_t>(rng());
                buf.push_back(v);
                model.push_back(v);
                break;
            }
            case 2: {
                std::vector<std::uint32_t> more(rng() % 300, static_cast<std::uint32_t>(step));
                buf.append(more.data(), more.size());
                model.insert(model.end(), more.begin(), more.end());
                break;
            }
            case 3: {
                std::size_t n = model.empty() ? 0 : rng() % (model.size() + 10);
                buf.truncate(n);
                if (n < model.size()) model.resize(n);
                break;
            }
            case 4: buf.reserve(rng() % 4096); break;
            case 5: buf.shrink_to_fit(); break;
            case 6: {
                GrowBuffer<std::uint32_t> copy(buf);
                ASSERT_TRUE(copy == buf);
                GrowBuffer<std::uint32_t> moved(std::move(copy));
                buf = moved;
                break;
            }
        }
        ASSERT_EQ(values(buf), model) << "after step " << step;
        ASSERT_GE(buf.capacity(), buf.size());
    }
}

// Each append needs the block to grow while its source lies inside it: the
// old block is gone by the time the values are copied unless the source is
// found again in the new one.
TEST(GrowBuffer, AppendingItsOwnValuesWhileGrowing) {
    struct Case {
        const char* name;
        std::size_t start, from, count;
    };
    const Case cases[] = {
        {"the whole buffer onto itself", 64, 0, 64},
        {"its tail", 100, 90, 10},
        {"one value at the full mark", 64, 63, 1},
        {"a large middle", 5000, 1000, 3000},
    };
    for (const auto& c : cases) {
        GrowBuffer<char> buf;
        std::vector<char> model;
        for (std::size_t i = 0; i < c.start; ++i) {
            buf.push_back(static_cast<char>('a' + i % 26));
            model.push_back(static_cast<char>('a' + i % 26));
        }
        buf.shrink_to_fit();  // full, so the append must grow
        buf.append(buf.data() + c.from, c.count);
        model.insert(model.end(), model.begin() + static_cast<std::ptrdiff_t>(c.from),
                     model.begin() + static_cast<std::ptrdiff_t>(c.from + c.count));
        EXPECT_EQ(values(buf), model) << c.name;
    }
}

}  // namespace
