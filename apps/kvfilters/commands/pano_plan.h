// What the pano command decides between fitting and stitching: the turn that
// levels the fitted views, and the panorama that holds them (projection,
// field of view, size), from the directions their outlines cover.
#pragma once

#include <cstdint>
#include <string>

#include "kvfilters/core/project_data.h"
#include "kvfilters/expected.h"

namespace kv::cli {

// Turns every image of project about the world so that the horizon is level
// and yaw 0 lies in the middle of what the images cover (features/
// view_graph.h, levelTurn); their relative poses stay.
void levelProject(ProjectData* project);

// What the images of a project cover, in degrees of the levelled world.
struct Coverage {
    double lonSpan = 0.0;    // longitudes covered, 0 to 360
    double latTop = 0.0;     // highest latitude covered (up positive), -90 to 90
    double latBottom = 0.0;  // lowest
    bool pole = false;       // the zenith or the nadir lies inside an image
    double finest = 0.0;     // the finest image's pixels per radian at its centre
};

// Also turns the images about the vertical so that their longitudes lie
// centred on yaw 0.
Coverage coverageOf(ProjectData* project);

// The projection chosen for a coverage: equirectangular (4) from 150 degrees
// across or up and down, or when a pole is in or the images reach within 25
// degrees of one; rectilinear (0) up to 100 degrees across and 100 up and
// down; cylindrical (1) otherwise.
int32_t chosenProjection(const Coverage& coverage);

struct PanoramaSize {
    int32_t width = 0;
    int32_t height = 0;
    double hfov = 0.0;  // degrees
};

// The panorama of projection (a panorama projection of the table) that holds
// the coverage at radius pixels per radian, or, with width and height given
// (both above 0), the largest radius whose panorama fits that size. invalid
// "a PROJECTION panorama cannot hold these images (...)" when the projection
// cannot show what they cover.
Expected<PanoramaSize> panoramaFor(ProjectData* project, int32_t projection, double radius,
                                   int32_t width, int32_t height);

}  // namespace kv::cli
