// The optics between the telescope and the detector. Maps a sky position to the focal plane and
// back: a gnomonic projection about the telescope's current pointing, turned by the focal-plane
// orientation, gives angular focal-plane coordinates [rad]; the focal length turns them into
// planar coordinates [mm]; a radial polynomial field distortion turns planar into distorted
// coordinates [mm], which are the detector's focal-plane coordinates, and an inverse polynomial
// maps back. During an exposure it puts the stars and the sky background on a detector and
// records where each star fell; it writes those records, the catalogue of the stars seen and the
// background of every exposure once: by flushOutput() at the normal end of a run, or else when it
// is destroyed.
//
// Owns its PointSpreadFunction; holds the telescope and the sky by reference (both must outlive
// the camera, and the camera must outlive the detector that uses it).
#ifndef CAMERA_H
#define CAMERA_H

#include "HDF5Writer.h"
#include "Polynomial1D.h"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class ConfigurationParameters;
class Detector;
class HDF5File;
class PointSpreadFunction;
class Sky;
class StarCatalog;
class Telescope;

namespace arma {
template <typename eT>
class Mat;
}

class Camera : public HDF5Writer {
public:
    // Creates "/StarPositions" and "/Background", reads the configuration, then creates the PSF.
    Camera(ConfigurationParameters& configuration, HDF5File& hdf5File, Telescope& telescope,
           Sky& sky);

    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    void initHDF5Groups() override;
    // Writes the star records, the star catalogue and the background history, once: later calls
    // do nothing once they are written. A failure (a full disk, a dataset in the way) reaches the
    // caller, and the destructor does not try again.
    void flushOutput() override;
    // Flushes unless flushOutput() was called (failures are logged at ERROR and printed on
    // standard error, never thrown), then deletes the PSF.
    virtual ~Camera();

    virtual void configure(ConfigurationParameters& configuration);

    // Adds the starlight and the sky background of the exposure [s] to the detector's sub-pixel
    // map, in time steps no longer than the telescope's heartbeat, then has the detector
    // convolve the map with its PSF. A star flux or a background that is not finite is refused
    // with IllegalArgumentException. The exposure's records are made only once all its light is
    // on the map: kept at once, or held pending while an ExposureCommit is open.
    virtual void exposeDetector(Detector& detector, double startTime, double exposureTime);

    // One exposure, one change to the camera's records: while it is open, exposeDetector() holds
    // its records pending, and commit() keeps them. Records still pending when it ends are
    // dropped, so that an exposure refused after the camera's part (its maps cannot be written)
    // leaves none. One at a time per camera; it must end before the camera.
    class ExposureCommit {
    public:
        explicit ExposureCommit(Camera& camera);
        ~ExposureCommit();
        ExposureCommit(const ExposureCommit&) = delete;
        ExposureCommit& operator=(const ExposureCommit&) = delete;

        // Keeps the records held so far, as exposeDetector() without a commit would have.
        void commit();

    private:
        Camera& camera;
    };
    // Refuses (IllegalArgumentException) an exposure time [s] that is not finite, is negative or
    // would take more time steps than a run can take, counting its camera steps and the
    // platform's jitter steps within them; exposeDetector() starts with it, and so may whoever
    // starts an exposure before anything else.
    void requireWorkableExposure(double exposureTime);
    // Refuses (IllegalArgumentException) an exposure of a workable exposure time [s] from
    // startTime [s] whose time steps cannot be told from the times they start at, for want of
    // precision at its end; exposeDetector() runs it next. An end that is not finite passes.
    void requireDistinctTimeSteps(double startTime, double exposureTime);

    // The PSF for the planar focal-plane position (X, Y) [mm], rotated into the frame of a
    // detector turned by detectorOrientation [rad] and rebinned to numSubPixels per pixel.
    virtual arma::Mat<float> getRebinnedPsfForPlanarFocalPlaneCoordinates(
        double xFPmm, double yFPmm, unsigned int numSubPixels, double detectorOrientation);
    // The side of the square map that getRebinnedPsfForPlanarFocalPlaneCoordinates returns for
    // numSubPixels per pixel, for a detector that counts its memory beforehand.
    double getRebinnedPsfSide(unsigned int numSubPixels) const;

    // Sky (ra, dec) [rad] to angular focal-plane (x, y) [rad], and back; both read the
    // telescope's current pointing.
    std::pair<double, double> skyToAngularFocalPlaneCoordinates(double ra, double dec) const;
    std::pair<double, double> angularFocalPlaneToSkyCoordinates(double x, double y) const;

    // Angular (x, y) [rad] to planar (X, Y) [mm], and back.
    std::pair<double, double> angularToPlanarFocalPlaneCoordinates(double x, double y) const;
    std::pair<double, double> planarToAngularFocalPlaneCoordinates(double xFPmm,
                                                                   double yFPmm) const;

    // Planar to distorted focal-plane coordinates [mm] and back; radius only, the polar angle is
    // kept (the origin has polar angle 0).
    std::pair<double, double> planarToDistortedFocalPlaneCoordinates(double xFPmm,
                                                                     double yFPmm) const;
    std::pair<double, double> distortedToPlanarFocalPlaneCoordinates(double xFPmm,
                                                                     double yFPmm) const;

    // Angle [rad] between the optical axis and the direction of angular focal-plane (x, y) [rad].
    double getGnomonicRadialDistanceFromOpticalAxis(double x, double y) const;

    // Replaces both polynomials by copies; the configured coefficients are kept.
    void setDistortionPolynomial(const Polynomial1D& distortion, const Polynomial1D& inverse);

private:
    // What flushOutput() writes.
    void writeRecords();
    // The jitter part of requireWorkableExposure(), for an exposure of positive steps [s].
    void requireFeasibleJitterSteps(double exposureTime, double step);

    // The passband [m]: ThroughputLambdaC -/+ half the ThroughputBandwidth.
    std::pair<double, double> passbandLimits() const;
    // Refuses (IllegalArgumentException) a distortion coefficient list that cannot fill a
    // polynomial of the configured degree.
    static void requireCoefficientsUpToDegree(const std::string& key,
                                              const std::vector<double>& coefficients, int degree);
    // Refuses (IllegalArgumentException) a passband beyond the solar spectrum, naming the
    // bandwidth when no centre could hold it and the centre otherwise.
    void requirePassbandWithinSolarSpectrum() const;

    // The steps of an exposure, in the order exposeDetector takes them.

    // Three points of the detector's sub-field in one coordinate system: its centre and the ends
    // of one diagonal.
    struct SubfieldPoints {
        std::pair<double, double> centre;
        std::pair<double, double> lowerLeft;
        std::pair<double, double> upperRight;

        template <class Transform>
        SubfieldPoints map(Transform transform) const {
            return {transform(centre), transform(lowerLeft), transform(upperRight)};
        }
    };
    // Where the sub-field lies on the sky: its centre (ra, dec) [rad] and half its diagonal [rad].
    struct SkyFootprint {
        double ra;
        double dec;
        double semiDiagonal;
    };
    // The sub-field's centre and diagonal in planar coordinates [mm], the distortion undone.
    SubfieldPoints undistortedSubfieldPoints(const Detector& detector) const;
    // Logs the three points at DEBUG, in the named coordinate system and unit.
    static void logSubfieldPoints(const SubfieldPoints& points, const std::string& system,
                                  const std::string& unit);
    // Planar, then angular, then sky coordinates of the sub-field, each logged.
    SkyFootprint footprintOnSky(const Detector& detector) const;
    // The cone search: the catalogue's stars that can fall on the sub-field, in catalogue order.
    StarCatalog starsOnAndNear(const SkyFootprint& footprint);
    // Accumulated over the time steps of one exposure in which a star landed on the map:
    // X [mm], Y [mm], row [pixels], column [pixels], photons, number of steps.
    using StarRecord = std::array<double, 6>;
    // Star identifier -> record, of the exposures that began at one time.
    using StarRecords = std::map<unsigned int, StarRecord>;

    // Follows the telescope's pointing in heartbeat steps from startTime [s] and adds each star's
    // photons at its position of every step, recording where it fell into `records`.
    void addStarlight(Detector& detector, const StarCatalog& stars, double startTime,
                      double exposureTime, StarRecords& records);
    // The detector's focal-plane coordinates [mm] of a sky position (ra, dec) [rad] at the
    // telescope's current pointing.
    std::pair<double, double> skyToDetectorFocalPlaneCoordinates(double ra, double dec) const;
    // One time step [s]: every star's photons at its current position, recorded where it landed.
    // A flux that is not finite is refused (IllegalArgumentException) before it is added.
    void addStarlightOfOneStep(Detector& detector, const StarCatalog& stars,
                               double photonRateOfMagnitudeZero, double step, StarRecords& records);
    // A uniform background over the whole map, configured or from the sky model, returned
    // [photons / pixel]. One that is not finite is refused (IllegalArgumentException) before it
    // is added.
    double addSkyBackground(Detector& detector, const SkyFootprint& footprint, double exposureTime);
    // Zodiacal light and background starlight at the footprint's centre [photons / pixel], added
    // to the detector and returned.
    double addSkyModelBackground(Detector& detector, const SkyFootprint& footprint,
                                 double exposureTime);

    // The records of the exposures taken while an ExposureCommit is open, apart from the kept
    // ones until it commits them: start time -> the whole record set of that start time, the
    // kept one extended; the background of each exposure, in call order.
    struct PendingRecords {
        std::map<double, StarRecords> starPositions;
        std::vector<double> skyBackgrounds;
    };
    // The records that an exposure starting at startTime [s] extends: those pending, else those
    // kept, else none. Exposures with the same start time share their records.
    StarRecords recordsSoFar(double startTime) const;
    // Stores the records of a whole exposure, made apart until then so that an exposure refused
    // on the way leaves none: pending while an ExposureCommit is open, kept otherwise.
    void recordExposure(double startTime, StarRecords records, double background);

    Telescope& telescope;
    Sky& sky;
    double plateScale;             // [arcsec per micrometre]
    double focalLength;            // [mm]
    double focalPlaneOrientation;  // [rad]
    double throughputBandwidth;    // [nm]
    double throughputLambdaC;      // [nm]
    // Read (a configuration without it is refused) but not used: the distortion is the radial
    // polynomial, whatever the type says.
    std::string fieldDistortionType;
    // Read as an integer and held as a double, which holds every int exactly; truncated back
    // for the polynomials.
    double fieldDistortionDegree;
    std::vector<double> distortionCoefficients;         // ascending powers
    std::vector<double> inverseDistortionCoefficients;  // ascending powers
    std::unique_ptr<PointSpreadFunction> psf;
    Polynomial1D distortionPolynomial;         // planar radius [mm] -> distorted radius [mm]
    Polynomial1D inverseDistortionPolynomial;  // distorted radius [mm] -> planar radius [mm]
    bool includeFieldDistortion;
    double skyBackground;  // [photons / pixel / s]; negative: computed from the sky model
    double fluxm0;         // [photons / s / m^2 / nm] of a star of V magnitude 0
    // Exposure start time [s] -> star identifier -> accumulated record.
    std::map<double, StarRecords> starPositions;
    std::vector<double> skyBackgroundHistory;  // [photons / pixel] per exposure
    // Present while an ExposureCommit is open.
    std::optional<PendingRecords> pendingRecords;
};

#endif
