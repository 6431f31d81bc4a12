// kvfilters find-points SCRIPT IMAGE...: control points found by the point
// finder in the script's images (their lenses as the image lines give them),
// added to the script as "c" lines; the rest of the script stays as it is.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "kvfilters/core/project_data.h"
#include "kvfilters/core/services.h"
#include "kvfilters/io/image_io.h"
#include "console/job_progress.h"
#include "commands/pano_points.h"
#include "kvfilters/platform/text_file.h"
#include "kvfilters/script/script_parser.h"
#include "commands/stdout_to_stderr.h"

namespace kv::cli {
namespace {

// Lets unique_ptr hold the C string from readTextFile, which is released with free and not delete.
struct TextDeleter {
    void operator()(char* text) const { std::free(text); }
};

// Where new lines go: before the end line "*" (what follows it is an
// optimizer's report), else at the end.
std::size_t insertionPoint(const std::string& text) {
    // Only the first character of each line is tested, so a "*" further along a line is passed
    // over. With "p w100" as the first line and "*" as the second, the first takes 7 characters
    // with its newline and the result is 7.
    for (std::size_t start = 0; start < text.size();) {
        if (text[start] == '*') return start;
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return text.size();
}

}  // namespace

const char* findPointsDetails() {
    return "Reads SCRIPT's image lines (\"i\": size, projection, field of view, lens\n"
           "distortion) for the IMAGEs, the first IMAGE for the first line, finds control\n"
           "points in every overlapping pair as \"kvfilters pano\" does and adds them to\n"
           "SCRIPT as \"c\" lines, before its end line \"*\" when it has one; the rest of\n"
           "SCRIPT stays as it is. Images that join no other are named. Exit code 2 when\n"
           "SCRIPT or an IMAGE cannot be read or do not agree, 1 when SCRIPT cannot be\n"
           "written.";
}

int runFindPoints(const Invocation& call) {
    const Arguments& args = call.args;
    const std::string& scriptPath = args.positionals()[0];
    const std::vector<std::string> paths(args.positionals().begin() + 1, args.positionals().end());
    PanoInputOptions options;
    if (!parsePanoInputOptions(args, &options)) return kExitBadInput;

    const std::unique_ptr<char, TextDeleter> text(readTextFile(scriptPath.c_str()));
    if (!text) return kExitBadInput;
    // Copied before the parser gets a writable pointer to the text, so the later insertion works
    // on the script as it was read.
    const std::string original = text.get();
    ProjectData project{};
    int32_t read = 0;
    {
        // Standard output is dropped only while the script is parsed; the block ends before any
        // error or result is reported.
        StdoutDropped quiet;
        read = readScript(text.get(), &project);
    }
    // Releases the project's contents on each return from here on, a failed parse included. The
    // project itself is a local variable and has to be declared before its owner.
    const std::unique_ptr<ProjectData, void (*)(ProjectData*)> owner(&project, releaseProject);
    if (read != 0) return kExitBadInput;
    if (int32_t(paths.size()) != project.imageCount) {
        errorBox("'%s' has %d image lines for %zu images", scriptPath.c_str(), project.imageCount,
                 paths.size());
        return kExitBadInput;
    }
    std::vector<PanoInput> inputs;
    // Files and image lines are paired by position, and only the header of each file is read here.
    // A file whose size differs from its line is refused, as the size and lens handed to the
    // finder come from the line.
    for (int32_t k = 0; k < project.imageCount; ++k) {
        const ImageRecord& line = project.images[k];
        LoadedImage header;
        if (readImageHeader(paths[std::size_t(k)].c_str(), &header) != 0) return kExitBadInput;
        if (header.record.width != line.width || header.record.height != line.height) {
            errorBox("'%s' is %d x %d, but image line %d of '%s' says %d x %d",
                     paths[std::size_t(k)].c_str(), header.record.width, header.record.height, k,
                     scriptPath.c_str(), line.width, line.height);
            return kExitBadInput;
        }
        PanoInput in;
        in.path = paths[std::size_t(k)];
        in.width = line.width;
        in.height = line.height;
        in.lens = lensOf(line);
        if (Expected<void> usable = features::checkLens(in.lens); !usable) {
            errorBox("image line %d of '%s': %s", k, scriptPath.c_str(),
                     usable.error().message.c_str());
            return kExitBadInput;
        }
        inputs.push_back(std::move(in));
    }

    features::FoundPoints found;
    {
        char caption[64];
        std::snprintf(caption, sizeof caption, "Finding control points in %zu images",
                      inputs.size());
        JobProgress progress(caption, 1.0);
        progress.beginStep(1.0);
        // The finder's own exit code is passed on; the script file has not been touched at this
        // point.
        if (const int r = findPanoPoints(inputs, options, &found); r != kExitOk) return r;
        progress.finish();
    }
    reportLeftOut(inputs, found, "no points for it", false);

    // Lists each input under its own index, so three images give 0, 1, 2; inputs were filled in
    // the order of the image lines.
    std::vector<int32_t> all(inputs.size());
    for (std::size_t k = 0; k < all.size(); ++k) all[k] = int32_t(k);
    std::string lines;
    std::size_t added = 0;
    for (const ScriptPoint& p : scriptPoints(found, all)) {
        char line[256];
        // A point shared by the first two images reads like "c n0 N1 x10.0000 y20.0000 X30.0000
        // Y40.0000 t0", with small letters for the first image and capitals for the second.
        std::snprintf(line, sizeof line, "c n%d N%d x%.4f y%.4f X%.4f Y%.4f t0\n", p.first,
                      p.second, p.x0, p.y0, p.x1, p.y1);
        lines += line;
        ++added;
    }
    std::string updated = original;
    const std::size_t at = insertionPoint(updated);
    // Without this, a script whose last line has no newline would have the first new line joined
    // to it: after "i w10" a newline is put in front. Before a "*" line or after a final newline
    // none is needed.
    if (at > 0 && updated[at - 1] != '\n') lines = "\n" + lines;
    updated.insert(at, lines);
    // The only write to the script, so each earlier return leaves the file unchanged.
    if (writeTextFile(updated.c_str(), scriptPath.c_str(), 0) != 0) return kExitToolFailed;
    std::printf("%zu control points in %zu pairs added to '%s'\n", added, found.links.size(),
                scriptPath.c_str());
    return kExitOk;
}

}  // namespace kv::cli
