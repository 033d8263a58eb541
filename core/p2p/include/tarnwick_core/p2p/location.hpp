#pragma once
// How close the two sides of a candidate pair are (tarnwick_core::p2p::location).

#include <cstdint>
#include <string_view>

namespace tarnwick_core::p2p::location {

// Closest match first: the same city, then country, then continent; Global when
// the two locations share nothing; Ignore for two private IPv4 addresses without
// locations; Unknown when nothing better can be said.
enum class LocationPrefer : std::uint8_t { Global = 0, Continent = 1, Country = 2, City = 3, Ignore = 4, Unknown = 5 };

struct LocationPreferExt {
    LocationPrefer prefer = LocationPrefer::Unknown;
    bool is_cross_chn = false;

    friend bool operator==(const LocationPreferExt&, const LocationPreferExt&) = default;
};

std::string_view to_string(LocationPrefer p);  // "Global", "Continent", ...

}  // namespace tarnwick_core::p2p::location
