// The fitter of large projects: the orientations and lenses of a project's
// images fitted to its control points, for projects of hundreds of images
// and tens of thousands of points, with lens variables shared per camera and
// lens, outliers removed in rounds, and the result checked before it is
// handed back.
//
// The error. Each control point contributes the two residual components of
// the optimizer's second strategy (error_function.h, point_measures.h):
// normal points the horizontal and vertical components of the angle between
// their two directions, vertical and horizontal line points their distance
// (and 0), straight-line points the distances of two of the four positions of
// the point and its partner from the line through the other two; all in
// panorama pixels, through the same stacks. A robust width sigma above 0
// damps every component beyond it (Huber), and while the images' average
// hfov is below the average they started from, every residual is multiplied
// by start / current average. So where both converge the fit lands where
// runOptimizer (optimizer.h) lands; it differs in how it gets there:
//
// The solver. Levenberg-Marquardt on the sparse structure: a point's
// residuals depend only on the variables of its two images (four for a
// straight-line pair). Every iteration maps each position once per variable
// of its image and direction (central differences through the image's own
// stacks, built once per image and variable, not once per point), takes the
// residuals' derivatives by the chain rule from those of the positions, and
// accumulates the normal equations point by point; they are n x n for n
// variables (about 3 per image plus the shared lens) and solved by Cholesky
// factorisation, dense or, from FitOptions::sparseFrom variables, sparse. The
// positions of the images are mapped on the threads of the pool (threads.h);
// the result does not depend on their number.
//
// Variables. A variable of an image is fitted when its OptimizeFlags entry is
// kVariableFitted, taken from image n when it is kVariableLinkBase + n (links
// follow their chain), and kept otherwise. Images of one lens group
// (FitOptions::lensGroups) share their lens variables, hfov, a, b, c, d, e,
// shear_x and shear_y: each is one value for the whole group, fitted when it
// is fitted in any of the group's images, starting from the value of the
// lowest-numbered image where it is fitted (a variable fitted in none of
// them stays as each image has it). Values are cleaned as the
// optimizer cleans them (angles into [-180, 180], hfov positive, tilt_scale
// away from 0), and each image's radial_params[0][0] is 1 - (a + b + c).
//
// Outlier rounds. After a fit every point's distance is measured; points
// farther apart than outlierFactor x the median distance of the points in
// use (and than outlierFloor image pixels) are left out and the fit is
// repeated from where it stands, each round choosing afresh from all points,
// until the choice no longer changes or outlierRounds rounds have run.
//
// No process-wide state: a fit owns everything it uses, reads nothing but its
// arguments, and two fits may run at once on different threads. The project
// is not changed.
//
// Errors (Error::message; ErrorCode::invalid before any fitting,
// ErrorCode::failed for a fit that cannot be used):
//   cancelled: "cancelled" when FitOptions::progress asked to stop;
//   noMemory: "Not enough Memory" when the fit's arrays cannot be had;
//   invalid: the project check's messages (checkProject, error_function.h),
//            e.g. "No Parameters to optimize", "Invalid Image Number in
//            Control Point Descriptions";
//   invalid: "Lens groups: %d numbers for %d images" (lensGroups not empty
//            and not one per image);
//   invalid: "You have too few control points (%d) or too many parameters
//            (%d).  Strange values may result!" (points, variables) when the
//            points in use give fewer residuals than there are variables;
//   invalid: "Image %d: no control point ties its %s" (image, variable name)
//            when no point in use reaches a fitted variable (before fitting,
//            or when outlier rounds have left an image without points);
//   failed:  "Image %d: %s of %g is not a number after fitting";
//   failed:  "Image %d: hfov of %g degrees is outside what its projection
//            can show (%g to %g)" (image, value, range of projection_table.h);
//   failed:  "Image %d: lens a %g, b %g, c %g folds back inside the image"
//            (the radial function stops growing before the image's corner);
//   failed:  "Image %d: control points %g pixels apart after fitting (rms),
//            more than %g: the fit is unusable" (the image whose points in
//            use lie farthest apart, in its own pixels, when that is above
//            unusableRms).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "kvfilters/core/image_record.h"
#include "kvfilters/core/project_data.h"
#include "kvfilters/expected.h"

namespace kv {

struct FitOptions {
    // Empty, or one number per image: images with the same number (0 or
    // more) share their lens variables; -1 shares nothing.
    std::vector<int32_t> lensGroups;
    // Width beyond which residual components are damped (panorama pixels);
    // 0 for none. A script's "m" line gives it (robustErrorWidth).
    double robustWidth = 0.0;
    // Iterations of one fit (one round).
    int32_t maxIterations = 500;
    // Variables from which the normal equations are kept and factorised as a
    // sparse matrix: a dense factorisation costs n^3 / 3, which passes the
    // rest of an iteration at about a thousand variables (some 330 images).
    int32_t sparseFrom = 1000;
    // Called on the calling thread before every iteration with the round
    // (from 0), the iteration within it (from 0) and the rms distance of the
    // points in use (panorama pixels); false stops the fit with
    // ErrorCode::cancelled. May be empty.
    std::function<bool(int32_t round, int32_t iteration, double rms)> progress;
    // Rounds of outlier removal after the first fit; 0 keeps every point.
    int32_t outlierRounds = 5;
    // A point is an outlier above outlierFactor x the median distance and
    // above outlierFloor pixels of its images.
    double outlierFactor = 5.0;
    double outlierFloor = 1.0;
    // The rms, in an image's own pixels, above which the fit is unusable.
    double unusableRms = 10.0;
};

struct FitResult {
    // The project's images with the fitted values (every field else as given).
    std::vector<ImageRecord> images;
    // Per control point: the scalar distance of its two positions in the
    // panorama after fitting (panorama pixels, as the results writer reports
    // it; 0 for a straight-line point without a partner), and whether the
    // outlier rounds left it out.
    std::vector<double> distances;
    std::vector<uint8_t> outliers;
    // Per image: the rms distance of its points in use, in its own pixels
    // (pixels across its width per degree of its hfov); 0 without points.
    std::vector<double> imageRms;
    // The rms distance of all points in use (panorama pixels), and in the
    // images' pixels.
    double rms = 0.0;
    double rmsImagePixels = 0.0;
    int32_t variables = 0;    // fitted values
    int32_t iterations = 0;   // solver iterations over all rounds
    int32_t rounds = 0;       // fits run: 1 + the outlier rounds that changed the points in use
    int32_t pointsInUse = 0;  // points not left out
};

// Fits project's images to its control points; see above.
Expected<FitResult> fitProject(const ProjectData& project, const FitOptions& options = {});

}  // namespace kv
