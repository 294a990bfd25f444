#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace dizazuzaviru::skus {

// One Azure Premium SSD managed-disk tier: its name ("P30") and the whole GiB it holds.
struct DiskTier {
    std::string_view name;
    std::uint64_t gib = 0;
};

// The Premium SSD tiers, smallest first; the largest holds 32767 GiB, not 32768. The catalogue
// prices each as "disk:<name>", the plans pick the smallest that holds a disk, and a priced
// line's tier tells the size the engine creates.
inline constexpr std::array<DiskTier, 9> premium_ssd_tiers = {{{"P10", 128},
                                                               {"P15", 256},
                                                               {"P20", 512},
                                                               {"P30", 1024},
                                                               {"P40", 2048},
                                                               {"P50", 4096},
                                                               {"P60", 8192},
                                                               {"P70", 16384},
                                                               {"P80", 32767}}};

} // namespace dizazuzaviru::skus
