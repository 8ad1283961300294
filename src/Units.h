// Angle units. Inside the library angles are radians; configuration files and recorded histories
// use degrees. Every conversion goes through the one factor below, so values folded in this form
// compare bit for bit.
#ifndef UNITS_H
#define UNITS_H

namespace Constants {

constexpr double PI = 3.141592653589793;  // the double nearest to pi

// 180 / pi evaluated in double precision: 57.29577951308232.
constexpr double DEGREES_PER_RADIAN = 180. / PI;

}  // namespace Constants

// Degrees to radians: divides by the degrees-per-radian factor (not a multiplication by pi/180,
// which differs in the last bit for some inputs, e.g. 13 degrees).
inline constexpr double deg2rad(double degrees) { return degrees / Constants::DEGREES_PER_RADIAN; }

// Radians to degrees.
inline constexpr double rad2deg(double radians) { return radians * Constants::DEGREES_PER_RADIAN; }

#endif
