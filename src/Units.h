// The library's units: pi, the factors between angles (radians, degrees, arcseconds) and between
// lengths (metres, mm, micrometres, nanometres), and the angle conversions. Inside the library
// angles are radians; configuration files and recorded histories use degrees. Every conversion
// goes through the one factor below, so values folded in this form compare bit for bit.
#ifndef UNITS_H
#define UNITS_H

namespace Constants {

constexpr double PI = 3.141592653589793;  // the double nearest to pi

constexpr double TWO_PI = 2.0 * PI;  // exact: doubling only changes the exponent

// 180 / pi evaluated in double precision: 57.29577951308232.
constexpr double DEGREES_PER_RADIAN = 180. / PI;

constexpr double ARCSECONDS_PER_DEGREE = 3600.0;

// Lengths: focal-plane coordinates are millimetres, pixel sizes micrometres, focal lengths metres
// in the configuration, wavelengths nanometres in the configuration and metres in the sky model.
constexpr double MILLIMETRES_PER_METRE = 1000.0;
constexpr double MICROMETRES_PER_MILLIMETRE = 1000.0;
constexpr double METRES_PER_NANOMETRE = 1e-9;
// Metres to nanometres multiply by this; dividing by METRES_PER_NANOMETRE, which is not exact,
// would differ in the last bit for some wavelengths.
constexpr double NANOMETRES_PER_METRE = 1e9;

// The PSF library names its field angles in thousandths of a degree.
constexpr double MILLIDEGREES_PER_DEGREE = 1000.0;

}  // namespace Constants

// Degrees to radians: divides by the degrees-per-radian factor (not a multiplication by pi/180,
// which differs in the last bit for some inputs, e.g. 13 degrees).
inline constexpr double deg2rad(double degrees) { return degrees / Constants::DEGREES_PER_RADIAN; }

// Radians to degrees.
inline constexpr double rad2deg(double radians) { return radians * Constants::DEGREES_PER_RADIAN; }

// Arcseconds to radians: to degrees first, then as deg2rad.
inline constexpr double arcsec2rad(double arcseconds) {
    return arcseconds / Constants::ARCSECONDS_PER_DEGREE / Constants::DEGREES_PER_RADIAN;
}

// Radians to arcseconds: to degrees first, then to arcseconds.
inline constexpr double rad2arcsec(double radians) {
    return rad2deg(radians) * Constants::ARCSECONDS_PER_DEGREE;
}

#endif
