#ifndef SKYDATA_H
#define SKYDATA_H

// Built-in tables of the sky model (see SkyData.cpp for their sources). Grids are stored row
// by row: zod[i * numberOfZodLatitudes + j], skyred[i * numberOfSkyDec + j] and likewise
// skyblue. A value of -1 in zod, skyred or skyblue means that the table has no data there.
namespace skydata {

constexpr int numberOfSunWavelengths = 920;
constexpr int numberOfZodLongitudes = 19;
constexpr int numberOfZodLatitudes = 10;
constexpr int numberOfSkyRA = 37;
constexpr int numberOfSkyDec = 25;

// Solar spectrum at 1 AU: wavelengths [nm], strictly increasing from 199.5 to 10075, and the
// spectral irradiance there [W m^-2 nm^-1].
extern const double sunwavel[numberOfSunWavelengths];
extern const double sunflux[numberOfSunWavelengths];

// Zodiacal light at 500 nm [1e-8 W m^-2 sr^-1 um^-1] over folded ecliptic longitude [deg,
// 0..180] and absolute ecliptic latitude [deg, 0..75].
extern const double zodlong[numberOfZodLongitudes];
extern const double zodlat[numberOfZodLatitudes];
extern const double zod[numberOfZodLongitudes * numberOfZodLatitudes];

// Background starlight in a red and a blue band over right ascension [deg, 0..360] and
// declination [deg, -80..80]; the row at 360 deg repeats the row at 0 deg.
extern const double skyRA[numberOfSkyRA];
extern const double skydec[numberOfSkyDec];
extern const double skyred[numberOfSkyRA * numberOfSkyDec];
extern const double skyblue[numberOfSkyRA * numberOfSkyDec];

}  // namespace skydata

#endif
