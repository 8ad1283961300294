#ifndef STARCATALOG_H
#define STARCATALOG_H

#include <cstddef>
#include <cstdint>
#include <vector>

// One catalogue entry, as returned by StarCatalog::operator[].
struct Star {
    std::uint32_t id;
    double ra;    // [rad]
    double dec;   // [rad]
    double vmag;  // V magnitude
};

// A list of stars held as four parallel sequences in insertion order (identifiers, right
// ascensions and declinations in radians, V magnitudes), with a cone search. Owns its data;
// copyable and movable.
class StarCatalog {
public:
    StarCatalog();

    // Appends a star; ra and dec are in the caller's units (divided by unitFactor, the units
    // per radian), vmag is stored unchanged.
    void addStar(unsigned id, double ra, double dec, double vmag, double unitFactor);

    std::size_t size() const;

    // The star at position index; logs an ERROR and throws std::out_of_range past the end.
    Star operator[](unsigned index) const;

    // The stars whose distance from (ra, dec) is at most radius (inclusive), in catalogue
    // order with their own identifiers. All three arguments are in units of unitFactor.
    StarCatalog getStarsWithinRadiusFrom(double ra, double dec, double radius,
                                         double unitFactor) const;

private:
    std::vector<std::uint32_t> identifiers;
    std::vector<double> rightAscensions;  // [rad]
    std::vector<double> declinations;     // [rad]
    std::vector<double> vMagnitudes;
};

#endif
