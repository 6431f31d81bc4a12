// Checks of a script's lines before a command runs it: projections and fields
// of view against the projection table, and what the readers pass over.
#include "kvfilters/script/script_check.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kvfilters/geometry/projection_table.h"
#include "kvfilters/script/script_codes.h"

namespace kv {
namespace {

std::vector<std::string> findings(const char* text, ScriptReader reader) {
    std::vector<std::string> out;
    for (const ScriptFinding& f : checkScript(text, reader))
        out.push_back(std::string(f.refused ? "refused " : "note ") + std::to_string(f.line) +
                      ": " + f.text);
    return out;
}

TEST(ScriptCheck, ImageAndPanoramaLinesAgainstTheProjectionTable) {
    using R = ScriptReader;
    const struct {
        const char* text;
        R reader;
        std::vector<std::string> expected;
    } cases[] = {
        // What a photographer writes and the readers take: nothing to say.
        {"p f2 w3000 h1500 v360\ni f0 v50 w400 h300 n\"a b.jpg\"\nv y1 p1\n"
         "c n0 N1 x10.5 y20 X30 Y40\nm g1.0 i2\n",
         R::Optimizer,
         {}},
        {"p f4 v300\no f2 v200 w800 h800 y30 S10,20,30,40\n", R::Adjust, {}},
        // Fields of view outside their projection's range.
        {"p f2 v400\ni f0 v180\n",
         R::Optimizer,
         {"refused 1: v400: expected above 0, up to 360 degrees for a panorama of projection 4 "
          "(Equirectangular)",
          "refused 2: v180: expected above 0 and below 180 degrees for an image of projection 0 "
          "(Rectilinear)"}},
        {"p f0 v120\no f3 v400\n",
         R::Adjust,
         {"refused 2: v400: expected above 0, up to 360 degrees for an image of projection 3 "
          "(Fisheye Equidistance Full Frame)"}},
        // Code 19 is the equisolid fisheye for both readers; the adjust
        // reader takes a number outside the table as a projection number,
        // and 9 is none an image can have.
        {"o f9 v60\n",
         R::Adjust,
         {"refused 1: f9: expected an image projection (0, 1, 2, 3, 4, 7, 8, 10 or 21), got "
          "projection 9"}},
        {"o f19 v150\n", R::Adjust, {}},
        {"i f19 v150\n", R::Optimizer, {}},
        // Only the lines the reader reads are checked: "o" lines before "i".
        {"i f0 v300\no f0 v60\n", R::Adjust, {}},
        {"i f0 v300\no f0 v60\n",
         R::Optimizer,
         {"refused 1: v300: expected above 0 and below 180 degrees for an image of projection 0 "
          "(Rectilinear)"}},
        // Unknown tokens and numbers with something after them: notes, once each.
        {"c n0 N1 x1O y2 X3 Y4 qq5 qq5\n",
         R::Optimizer,
         {"note 1: 'x1O' is read as 'x1': 'O' is not read",
          "note 1: 'qq5' is not a token of a control point and is passed over"}},
        {"p f2 w360.5 v180x\n",
         R::Adjust,
         {"note 1: 'w360.5' is read as 'w360': '.5' is not read",
          "note 1: 'v180x' is read as 'v180': 'x' is not read"}},
        // Links and values that do not parse are the readers' to judge, and
        // nothing after the end line counts.
        {"i f0 v=0 yabc\n*\ni f0 v500\n", R::Optimizer, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(findings(c.text, c.reader), c.expected);
    }
}

// The script-format page lists the script's projection codes: its tables
// hold every row of the code tables, with the command line's names, and no
// other.
TEST(ScriptFormatPage, ListsEveryProjectionCodeWithItsName) {
    std::ifstream page(std::string(KV_SOURCE_DIR) + "/docs/script-format.md");
    ASSERT_TRUE(page) << "docs/script-format.md";
    std::map<std::string, std::vector<std::string>> tables;
    std::string line, table;
    while (std::getline(page, line)) {
        if (line.rfind("Image codes", 0) == 0) table = "image";
        if (line.rfind("Panorama codes", 0) == 0) table = "panorama";
        if (line.rfind("## ", 0) == 0) table.clear();
        if (!table.empty() && line.rfind("| ", 0) == 0 && std::isdigit(line[2]))
            tables[table].push_back(line);
    }
    const auto row = [](int32_t code, int32_t projection) {
        const ProjectionInfo* info = projectionInfo(projection);
        return "| " + std::to_string(code) + " | `" + info->shortName + "` | " + info->name + " |";
    };
    std::vector<std::string> images, panoramas;
    for (const ScriptImageCode& c : scriptImageCodes()) images.push_back(row(c.code, c.projection));
    for (const ScriptPanoramaCode& c : scriptPanoramaCodes())
        panoramas.push_back(row(c.code, c.projection));
    EXPECT_EQ(tables["image"], images);
    EXPECT_EQ(tables["panorama"], panoramas);
}

}  // namespace
}  // namespace kv
