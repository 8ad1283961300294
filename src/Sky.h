#ifndef SKY_H
#define SKY_H

#include "StarCatalog.h"
#include "TabulatedFunction.h"

#include <string>
#include <utility>
#include <vector>

class ConfigurationParameters;

// The source end of the simulation chain: the star field read from the catalogue file named
// by "ObservingParameters/StarCatalogFile", and the diffuse sky light (solar spectrum, zodiacal
// light, background starlight) scaled from the built-in tables of namespace skydata.
//
// Catalogue file: one star per line, identifier = line number counted from 0; each line holds
// right ascension [deg], declination [deg] and V magnitude, further numbers are ignored. A line
// with fewer than three numbers, a path that is not a regular file, a file that cannot be opened
// and a read error before its end are fatal (ERROR, exit 1).
//
// Owns the catalogue, the passband work list and the integrator of the passband integrals.
// Wavelengths are in metres; angles in radians unless a unitFactor (caller's units per radian)
// says otherwise.
class Sky {
public:
    explicit Sky(ConfigurationParameters& configuration);
    virtual ~Sky();

    Sky(const Sky&) = delete;
    Sky& operator=(const Sky&) = delete;

    virtual void configure(ConfigurationParameters& configuration);

    // Limits [m] of the solar spectrum table; a band integral reaching beyond them is fatal.
    static constexpr double shortestSolarWavelength = 1.995e-7;
    static constexpr double longestSolarWavelength = 1.0075e-5;
    // Whether both band limits [m] lie within [shortestSolarWavelength, longestSolarWavelength].
    static bool solarSpectrumCovers(double lambda1, double lambda2);

    // Cone search of the catalogue; ra, dec and radius in units of unitFactor.
    StarCatalog getStarsWithinRadiusFrom(double ra, double dec, double radius, double unitFactor);

    // (ra, dec) of star id times unitFactor; IllegalArgumentException for an unknown id.
    std::pair<double, double> getCoordinatesOfStarWithID(int id, double unitFactor);

    // V magnitude of star id; IllegalArgumentException for an unknown id.
    double getVmagnitudeOfStarWithID(int id);

    // Solar spectral irradiance at 1 AU at one wavelength [m], in W m^-2 per metre of
    // wavelength. Fatal outside the table, [199.5, 10075] nm.
    double solarRadiantFlux(double wavelength);

    // Solar irradiance [W m^-2] integrated from lambda1 to lambda2 [m], in either order.
    double solarRadiantFlux(double lambda1, double lambda2);

    // Solar irradiance [W m^-2] weighted by the passband throughputs at the given strictly
    // increasing wavelengths [m]. IllegalArgumentException for fewer than two wavelengths or
    // fewer throughputs than wavelengths.
    double solarRadiantFlux(std::vector<double>& wavelengths, std::vector<double>& throughputs);

    // Zodiacal light [W m^-2 sr^-1] towards (alpha, delta) [rad] in the band [lambda1, lambda2]
    // [m]. Where the table has no data: WARNING and 0.
    double zodiacalFlux(double alpha, double delta, double lambda1, double lambda2);
    double zodiacalFlux(double alpha, double delta, std::vector<double>& wavelengths,
                        std::vector<double>& throughputs);

    // Background starlight towards (alpha, delta) [rad] in the band [lambda1, lambda2] [m].
    // Where the tables have no data: WARNING and 0.
    double stellarBackgroundFlux(double alpha, double delta, double lambda1, double lambda2);
    double stellarBackgroundFlux(double alpha, double delta, std::vector<double>& wavelengths,
                                 std::vector<double>& throughputs);

    // Interval search in the n increasing values of table: index = i with
    // table[i] <= x (< table[i+1]), at most n - 2; -1 when x lies outside the table.
    void locate(double x, const double* table, int n, int& index);

private:
    void readStarCatalog();
    void checkStarID(int id, const std::string& caller);
    void checkPassband(const std::vector<double>& wavelengths,
                       const std::vector<double>& throughputs, const std::string& caller);
    double integratePassband(std::vector<double>& wavelengths);

    // Background-starlight band values (B, R) at (a, d) [deg] from the blue and red tables, or
    // false (with the no-data warning) where the tables hold no data.
    bool backgroundBandValues(double alpha, double delta, double& blue, double& red);

    // Zodiacal spectral radiance at 500 nm [W m^-2 sr^-1 m^-1] towards (alpha, delta), or
    // false (with the no-data warning) where the table holds no data.
    bool zodiacalRadianceAt500nm(double alpha, double delta, double& radiance);

    StarCatalog catalog;
    std::string starCatalogFile;
    std::vector<double> workList;  // passband integrand, one value per wavelength
    TabulatedFunction<std::vector<double>> passbandIntegrator;
};

#endif
