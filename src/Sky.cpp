#include "Sky.h"

#include "ConfigurationParameters.h"
#include "Exceptions.h"
#include "FileUtilities.h"
#include "Logger.h"
#include "SkyCoordinates.h"
#include "SkyData.h"
#include "TrapezoidRule.h"
#include "Units.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

// The band integral of the solar spectrum.
constexpr double kSolarBandTolerance = 1e-5;
constexpr int kSolarBandMaximumSteps = 30;

// Background starlight: scale factors of the blue (445 nm) and red (640 nm) tables, and the
// coefficients of 1e7 times the straight line through (445 nm, B) and (640 nm, R).
constexpr double kBlueScale = 1.2084e-9;
constexpr double kRedScale = 1.0757e-9;
constexpr double kLineDenominator = 3.9000000000000046e-21;
constexpr double kRedSlope = 1.0000000000000005e-7;
constexpr double kBlueSlope = 1e-7;
constexpr double kBlueIntercept = 1.28e-13;
constexpr double kRedIntercept = 8.900000000000002e-14;
constexpr double kPoleDeclination = 90.0;                // [deg]
constexpr double kLongestBackgroundWavelength = 6.9e-7;  // [m], the line is held flat beyond

// "%f" formatting of the angles in the no-data warnings.
std::string fixed6(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%f", value);
    return buffer;
}

// The field read as a number, refused unless the number is the whole field: "10.0abc" and
// "9.0,7" would otherwise read as 10 and 9.
bool readWholeNumber(const std::string& field, double& value) {
    std::istringstream text(field);
    return text >> value && text.peek() == std::char_traits<char>::eof();
}

bool isWithin(double x, double low, double high) { return x >= low && x <= high; }

// Weight of the lower grid point of the cell [table[i], table[i+1]] holding x.
double lowerWeight(double x, const double* table, int i) {
    return (table[i + 1] - x) / (table[i + 1] - table[i]);
}

// Bilinear value of a row-by-row grid with rowLength columns in the cell (i, j).
double bilinear(const double* grid, int rowLength, int i, int j, double wx, double wy) {
    return wx * wy * grid[i * rowLength + j] + wx * (1. - wy) * grid[i * rowLength + j + 1] +
           (1. - wx) * wy * grid[(i + 1) * rowLength + j] +
           (1. - wx) * (1. - wy) * grid[(i + 1) * rowLength + j + 1];
}

bool cellHasData(const double* grid, int rowLength, int i, int j) {
    return grid[i * rowLength + j] != -1. && grid[i * rowLength + j + 1] != -1. &&
           grid[(i + 1) * rowLength + j] != -1. && grid[(i + 1) * rowLength + j + 1] != -1.;
}

}  // namespace

Sky::Sky(ConfigurationParameters& configuration) {
    configure(configuration);
    readStarCatalog();
}

Sky::~Sky() = default;

void Sky::configure(ConfigurationParameters& configuration) {
    starCatalogFile = configuration.getAbsoluteFilename("ObservingParameters/StarCatalogFile");
}

void Sky::readStarCatalog() {
    // A directory opens and then reads as an empty catalogue, and a FIFO would block the open.
    if (FileUtilities::isNonRegularFile(starCatalogFile)) {
        exitWithError("Sky: Cannot open star catalog file " + starCatalogFile +
                      ": not a regular file");
    }
    std::ifstream file(starCatalogFile);
    if (!file.is_open()) {
        exitWithError("Sky: Cannot open star catalog file " + starCatalogFile);
    }

    std::string line;
    for (unsigned k = 0; std::getline(file, line); ++k) {
        // Skipping the line would shift the identifiers (line numbers) of all later stars.
        const auto refuseLine = [&](const std::string& what) {
            exitWithError("Sky: line " + std::to_string(k + 1) + " (star " + std::to_string(k) +
                          ") of star catalog file " + starCatalogFile + " holds " + what);
        };
        const std::string fewerThanThree = "fewer than three numbers (ra, dec, vmag)";
        std::istringstream fields(line);
        std::string texts[3];
        double values[3];
        int count = 0;
        for (; count < 3 && fields >> texts[count]; ++count) {
            if (!readWholeNumber(texts[count], values[count])) {
                refuseLine(fewerThanThree + ": its field " + std::to_string(count + 1) + ", \"" +
                           texts[count] + "\", is not a number");
            }
        }
        if (count < 3) {
            refuseLine(fewerThanThree);
        }
        // No direction on the sky has it; the projections would take it for one.
        if (!(std::fabs(values[1]) <= kPoleDeclination)) {
            refuseLine("the declination " + texts[1] +
                       " degrees, beyond the poles: it must be between -90 and 90 degrees");
        }
        catalog.addStar(k, values[0], values[1], values[2], Constants::DEGREES_PER_RADIAN);
    }
    // getline() also stops at a read error; only the end of the file ends the catalogue.
    if (file.bad() || !file.eof()) {
        exitWithError("Sky: Cannot read star catalog file " + starCatalogFile +
                      ": read error after " + std::to_string(catalog.size()) + " lines");
    }

    Log.info("Sky: found " + std::to_string(catalog.size()) + " stars in file " + starCatalogFile);
}

bool Sky::solarSpectrumCovers(double lambda1, double lambda2) {
    return isWithin(lambda1, shortestSolarWavelength, longestSolarWavelength) &&
           isWithin(lambda2, shortestSolarWavelength, longestSolarWavelength);
}

StarCatalog Sky::getStarsWithinRadiusFrom(double ra, double dec, double radius, double unitFactor) {
    return catalog.getStarsWithinRadiusFrom(ra, dec, radius, unitFactor);
}

void Sky::checkStarID(int id, const std::string& caller) {
    const long long numberOfStars = static_cast<long long>(catalog.size());
    if (id < 0 || id >= numberOfStars) {
        const std::string message = "Sky: " + caller + "(): id " + std::to_string(id) +
                                    " is not in {0,.., " + std::to_string(numberOfStars - 1) + "}";
        // Logged here and again by the exception: the log keeps both identical ERROR lines.
        Log.error(message);
        throw IllegalArgumentException(message);
    }
}

std::pair<double, double> Sky::getCoordinatesOfStarWithID(int id, double unitFactor) {
    // The message keeps the name "getStarCoordinatesOfStarWithID": the log texts are part of
    // the interface.
    checkStarID(id, "getStarCoordinatesOfStarWithID");
    const Star star = catalog[static_cast<unsigned>(id)];
    return std::make_pair(star.ra * unitFactor, star.dec * unitFactor);
}

double Sky::getVmagnitudeOfStarWithID(int id) {
    checkStarID(id, "getVmagnitudeOfStarWithID");
    return catalog[static_cast<unsigned>(id)].vmag;
}

void Sky::locate(double x, const double* table, int n, int& index) {
    // Also no index for a not-a-number x, or a table without a single interval.
    if (n < 2 || !isWithin(x, table[0], table[n - 1])) {
        index = -1;
        return;
    }
    int lo = 0;
    int hi = n - 1;
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (x >= table[mid]) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    index = lo;
}

double Sky::solarRadiantFlux(double wavelength) {
    const double x = wavelength * Constants::NANOMETRES_PER_METRE;  // [nm]
    if (!isWithin(x, skydata::sunwavel[0],
                  skydata::sunwavel[skydata::numberOfSunWavelengths - 1])) {
        // The doubled parenthesis belongs to the message.
        exitWithError("Sky::solarRadiantFlux()): no data for the given wavelength");
    }
    int i;
    locate(x, skydata::sunwavel, skydata::numberOfSunWavelengths, i);
    const double* w = skydata::sunwavel;
    const double* f = skydata::sunflux;
    // [W m^-2 nm^-1] -> [W m^-2 m^-1]
    return (f[i] + (f[i + 1] - f[i]) / (w[i + 1] - w[i]) * (x - w[i])) *
           Constants::NANOMETRES_PER_METRE;
}

double Sky::solarRadiantFlux(double lambda1, double lambda2) {
    if (!solarSpectrumCovers(lambda1, lambda2)) {
        exitWithError("Sky::solarRadiantFlux(): wavelength must be in [199.5e-9, 10075.0e-9]");
    }
    if (lambda1 == lambda2) {
        return 0.;
    }
    if (lambda1 > lambda2) {
        std::swap(lambda1, lambda2);
    }

    const std::optional<double> integral =
        TrapezoidRule::integrate([this](double wavelength) { return solarRadiantFlux(wavelength); },
                                 lambda1, lambda2, kSolarBandTolerance, kSolarBandMaximumSteps);
    if (!integral) {
        exitWithError("Sky::solarRadiantFlux(): Integration not converged");
    }
    return *integral;
}

void Sky::checkPassband(const std::vector<double>& wavelengths,
                        const std::vector<double>& throughputs, const std::string& caller) {
    if (wavelengths.size() < 2 || throughputs.size() < wavelengths.size()) {
        throw IllegalArgumentException(
            "Sky::" + caller +
            "(): a passband needs at least two wavelengths and a throughput "
            "for each, got " +
            std::to_string(wavelengths.size()) + " wavelengths and " +
            std::to_string(throughputs.size()) + " throughputs");
    }
}

double Sky::integratePassband(std::vector<double>& wavelengths) {
    passbandIntegrator.init(wavelengths, workList, wavelengths.size());
    passbandIntegrator.setMode(0);
    return passbandIntegrator.integrate(wavelengths.front(), wavelengths.back());
}

double Sky::solarRadiantFlux(std::vector<double>& wavelengths, std::vector<double>& throughputs) {
    checkPassband(wavelengths, throughputs, "solarRadiantFlux");
    if (!solarSpectrumCovers(wavelengths.front(), wavelengths.back())) {
        exitWithError("Sky::solarRadiantFlux(): Passband wavelengths not in [199.5, 10075] nm.");
    }
    workList.clear();
    for (size_t i = 0; i < wavelengths.size(); ++i) {
        workList.push_back(solarRadiantFlux(wavelengths[i]) * throughputs[i]);
    }
    return integratePassband(wavelengths);
}

bool Sky::zodiacalRadianceAt500nm(double alpha, double delta, double& radiance) {
    const std::pair<double, double> ecliptic = SkyCoordinates(alpha, delta, 1.0).toEcliptic(1.0);
    const double longitude = ecliptic.first;
    const double foldedLongitude =
        (longitude <= Constants::PI ? longitude : Constants::TWO_PI - longitude);
    const double w = rad2deg(foldedLongitude);
    const double v = rad2deg(std::fabs(ecliptic.second));

    using namespace skydata;
    int i = -1;
    int j = -1;
    if (isWithin(w, 0., 180.)) {
        locate(w, zodlong, numberOfZodLongitudes, i);
    }
    if (isWithin(v, 0., 75.)) {
        locate(v, zodlat, numberOfZodLatitudes, j);
    }
    if (i < 0 || j < 0 || !cellHasData(zod, numberOfZodLatitudes, i, j)) {
        Log.warning("Sky::zodiacalFlux(): No data for (alpha, delta) = (" + fixed6(rad2deg(alpha)) +
                    ", " + fixed6(rad2deg(delta)) + ")");
        return false;
    }
    const double wx = lowerWeight(w, zodlong, i);
    const double wy = lowerWeight(v, zodlat, j);
    // [1e-8 W m^-2 sr^-1 um^-1] -> [W m^-2 sr^-1 m^-1]
    radiance = 0.01 * bilinear(zod, numberOfZodLatitudes, i, j, wx, wy);
    return true;
}

double Sky::zodiacalFlux(double alpha, double delta, double lambda1, double lambda2) {
    double radiance;
    if (!zodiacalRadianceAt500nm(alpha, delta, radiance)) {
        return 0.;
    }
    // The zodiacal light has the solar spectrum.
    return radiance * solarRadiantFlux(lambda1, lambda2) / solarRadiantFlux(5e-7);
}

double Sky::zodiacalFlux(double alpha, double delta, std::vector<double>& wavelengths,
                         std::vector<double>& throughputs) {
    checkPassband(wavelengths, throughputs, "zodiacalFlux");
    double radiance;
    if (!zodiacalRadianceAt500nm(alpha, delta, radiance)) {
        return 0.;
    }
    return radiance * solarRadiantFlux(wavelengths, throughputs) / solarRadiantFlux(5e-7);
}

bool Sky::backgroundBandValues(double alpha, double delta, double& blue, double& red) {
    const double a = rad2deg(alpha);
    const double d = rad2deg(delta);

    using namespace skydata;
    int i = -1;
    int j = -1;
    if (isWithin(a, 0., 360.)) {
        locate(a, skyRA, numberOfSkyRA, i);
    }
    if (isWithin(d, -80., 80.)) {
        locate(d, skydec, numberOfSkyDec, j);
    }
    if (i < 0 || j < 0 || !cellHasData(skyblue, numberOfSkyDec, i, j)) {
        Log.warning("Sky::stellarBgFlux(): No data for (alpha, delta) = (" + fixed6(a) + ", " +
                    fixed6(d) + ") deg");
        return false;
    }
    const double wx = lowerWeight(a, skyRA, i);
    const double wy = lowerWeight(d, skydec, j);
    blue = kBlueScale * bilinear(skyblue, numberOfSkyDec, i, j, wx, wy);
    red = kRedScale * bilinear(skyred, numberOfSkyDec, i, j, wx, wy);
    return true;
}

double Sky::stellarBackgroundFlux(double alpha, double delta, double lambda1, double lambda2) {
    double B;
    double R;
    if (!backgroundBandValues(alpha, delta, B, R)) {
        return 0.;
    }
    const double D = kLineDenominator;
    return (lambda2 * lambda2 - lambda1 * lambda1) * (kRedSlope * R - kBlueSlope * B) / D +
           (lambda2 - lambda1) * (kBlueIntercept * B - kRedIntercept * R) / D;
}

double Sky::stellarBackgroundFlux(double alpha, double delta, std::vector<double>& wavelengths,
                                  std::vector<double>& throughputs) {
    checkPassband(wavelengths, throughputs, "stellarBackgroundFlux");
    double B;
    double R;
    if (!backgroundBandValues(alpha, delta, B, R)) {
        return 0.;
    }
    const double D = kLineDenominator;
    const double S = 2. * (kRedSlope * R - kBlueSlope * B) / D;
    const double H = (kBlueIntercept * B - kRedIntercept * R) / D;
    if (S <= 0.) {
        Log.warning(
            "Sky::stellarBgFlux(): Bad behaviour of monochromatic background flux for lambda <= "
            "690 nm.");
    }

    // The monochromatic flux F = S * lambda + H, cut to 0 at and below the root -H / S and held
    // at its value at 690 nm beyond. The cut is meant for a rising line; a line that does not
    // rise keeps the same rule, hence the warning: with the tables' values its root lies beyond
    // 1.7 um, so it gives 0 up to 690 nm and its positive value at 690 nm beyond.
    const double root = -H / S;
    workList.clear();
    for (size_t k = 0; k < wavelengths.size(); ++k) {
        const double lambda = wavelengths[k];
        double flux;
        if (lambda > kLongestBackgroundWavelength) {
            flux = S * kLongestBackgroundWavelength + H;
        } else if (root >= lambda) {
            flux = 0.;
        } else {
            flux = S * lambda + H;
        }
        workList.push_back(flux * throughputs[k]);
    }
    return integratePassband(wavelengths);
}
