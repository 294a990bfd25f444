// Listings of the Azure fake split across pages, for a test of readers that must follow them.
#pragma once

#include "support/azure_fake.hpp"

namespace dizazuzaviru::testkit {

// While this lives the fake answers every listing one entry a page, behind an empty first page
// that links on to the rest; after, however the test ends, its listings are whole again (a
// suite's fake goes on serving the suite's other tests).
class ScatteredListings {
public:
    explicit ScatteredListings(AzureFake& fake) : fake_(fake) {
        fake_.script({{"settings", {{"page_size", 1}, {"empty_first_page", true}}}});
    }
    ~ScatteredListings() {
        fake_.script({{"settings", {{"page_size", 1000}, {"empty_first_page", false}}}});
    }
    ScatteredListings(const ScatteredListings&) = delete;
    ScatteredListings& operator=(const ScatteredListings&) = delete;

private:
    AzureFake& fake_;
};

} // namespace dizazuzaviru::testkit
