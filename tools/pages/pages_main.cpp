// Tarvik-pages: the pages of a fax to send, made from the user's own documents, and the pages of
// a BFF file shown as a TIFF. See kHelp for what it does; the summary goes to standard output,
// every reason to standard error.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/c_handle.h"
#include "tools/pages/pages_int.h"

namespace tarvik {
namespace {

constexpr const char *kUsage = "usage: Tarvik-pages [--resolution standard|fine] INPUT... OUTPUT\n";

// Printed right after kUsage, so it starts with a blank line and leaves the usage line out. The
// widths and line counts are spelled out as text and not built from the PAGES_ constants, so a
// change to PAGES_LPI_STANDARD or PAGES_LPI_FINE has to be made here by hand as well.
constexpr const char *kHelp =
    "\n"
    "OUTPUT's suffix says what is made:\n"
    "  OUTPUT.bff  the pages of every INPUT, in order, as a BFF file for a fax send job (\"bffFile\").\n"
    "              An INPUT is a TIFF (every page; any compression libtiff reads: G3, G4, none, ...),\n"
    "              a PNG or PBM image (one page), or a PDF document (every page, rendered by\n"
    "              ghostscript, which must be installed: apt-get install ghostscript).\n"
    "  OUTPUT.tif  the pages of the BFF files given as INPUT as a multi-page G4 TIFF, as a receiver\n"
    "              gets them when they are sent at --resolution.\n"
    "\n"
    "--resolution  standard: 98 lines per inch; fine (the default): 196 lines per inch.\n"
    "\n"
    "A page is 1728 dots wide at 204 dots per inch. Each image keeps its size on paper: a narrower\n"
    "one is centred on white, a wider one is scaled down to the page's width, its proportions kept.\n"
    "An image that states no resolution (PBM, most PNG) counts as 204 x 196 dots per inch, one\n"
    "pixel a dot of a fine page. Grey and colour become black where at least half dark.\n"
    "\n"
    "A standard page is stored with every line twice: send the BFF file with \"fineResolution\": 0,\n"
    "or it goes out as a fine page of doubled lines. A fine one is sent with \"fineResolution\": 1.\n"
    "The summary line says which.\n"
    "\n"
    "Exit status: 0 done; 1 an input could not be converted (the reason names file and page);\n"
    "2 wrong usage, or something needed is missing (ghostscript, a writable OUTPUT).\n";

// The pointers are those of argv, which lives as long as the program, so nothing here is copied or
// freed.
struct Options {
    int lpi = PAGES_LPI_FINE;
    std::vector<const char *> inputs;
    const char *output = nullptr;
    bool makeBff = false;  // else a .tif
};

// The name must be longer than the suffix: "a.bff" matches ".bff", while ".bff" alone does not.
// The comparison minds case, so "A.BFF" does not match either.
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// PAGES_OK, or PAGES_CANNOT_RUN with the reason (empty for --help, which is no failure).
int parseArgs(int argc, char **argv, Options *o, std::string *why, bool *help) {
    std::vector<const char *> names;
    for (int i = 1; i < argc; i++) {
        const std::string_view a = argv[i];
        // Arguments are taken from left to right and help ends the scan at once. An error further
        // left is still reported first: "--bogus --help" fails, "--help --bogus" prints the help.
        if (a == "--help" || a == "-h") {
            *help = true;
            return PAGES_OK;
        }
        if (a == "--resolution") {
            // A missing value becomes "", which the check below refuses like any other wrong word,
            // so argv is not read past its end.
            const std::string_view v = i + 1 < argc ? argv[++i] : "";
            if (v != "standard" && v != "fine") {
                *why = "--resolution is standard or fine, not \"" + std::string(v) + "\"";
                return PAGES_CANNOT_RUN;
            }
            o->lpi = v == "standard" ? PAGES_LPI_STANDARD : PAGES_LPI_FINE;
        } else if (a.size() > 1 && a[0] == '-') {
            *why = "unknown option " + std::string(a);
            return PAGES_CANNOT_RUN;
        } else {
            // A lone "-" also lands here and counts as a file name. Options may stand between
            // names: "a.tif --resolution standard out.bff" gives one input and the output out.bff.
            names.push_back(argv[i]);
        }
    }
    if (names.size() < 2) {
        *why = names.empty() ? "no INPUT and no OUTPUT given" : "no INPUT given, or no OUTPUT";
        return PAGES_CANNOT_RUN;
    }
    o->output = names.back();
    names.pop_back();
    o->inputs = names;
    // Creating the output empties it, which would destroy an input before its pages are read.
    // Device and inode are compared rather than names, so "./a.bff", a link and "a.bff" are found
    // to be one file. An output that does not exist yet fails stat and cannot clash.
    struct stat out, in;
    for (const char *input : o->inputs)
        if (stat(o->output, &out) == 0 && stat(input, &in) == 0 && out.st_dev == in.st_dev && out.st_ino == in.st_ino) {
            *why = std::string(o->output) + " is an INPUT too";
            return PAGES_CANNOT_RUN;
        }
    // The suffix alone picks the direction of the conversion; ".tiff" is refused too.
    if (endsWith(o->output, ".bff"))
        o->makeBff = true;
    else if (!endsWith(o->output, ".tif")) {
        *why = std::string("OUTPUT ends in .bff (pages to send) or .tif (pages to look at), not ") + o->output;
        return PAGES_CANNOT_RUN;
    }
    return PAGES_OK;
}

const char *resolutionText(int lpi) {
    return lpi == PAGES_LPI_STANDARD ? "standard resolution (204 x 98 dpi)" : "fine resolution (204 x 196 dpi)";
}

// -1 when stat fails; the value is only shown in the summary line.
long fileSize(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The pages of one input appended to the BFF file `out`.
int appendInput(const char *path, FILE *out, int lpi, int *pages, int32_t *pageSize, std::string *why) {
    PagesKind kind = PagesKind::unknown;
    if (int rc = pagesKindOf(path, &kind, why); rc != PAGES_OK) return rc;
    // The reader calls this for each page while appendInput is still running, which is why
    // capturing by reference works. Here `reason` is the caller's `why`, and a result other than
    // PAGES_OK makes the reader stop and hand that result back.
    const PageFn append = [&](const InkImage &image, int page, std::string *reason) {
        PageBitmap bitmap;
        int rows = 0;
        if (!pagesFit(image, lpi, &bitmap, &rows)) {
            *reason = std::string(path) + " page " + std::to_string(page) + " would make " + std::to_string(rows) +
                      " lines, more than a fax page holds";
            return PAGES_BAD_INPUT;
        }
        // A standard page is fitted at 98 lines per inch and stored with each line twice, a fine
        // one once. An 11 inch page thus has 1078 fitted lines at standard resolution and takes
        // 2156 stored ones, as many as a fine page of that length.
        if (pageBffAppend(out, bitmap, lpi == PAGES_LPI_STANDARD ? 2 : 1, pageSize) < 0) {
            *reason = "writing the page made of " + std::string(path) + " page " + std::to_string(page) + " failed";
            return PAGES_CANNOT_RUN;
        }
        ++*pages;
        return PAGES_OK;
    };
    switch (kind) {
    // The TIFF reader takes the path twice because its second argument is the name used in
    // reasons; the PDF reader passes its temporary file and the user's name there.
    case PagesKind::tiff: return pagesReadTiff(path, path, append, why);
    case PagesKind::png:  return pagesReadPng(path, append, why);
    case PagesKind::pbm:  return pagesReadPbm(path, append, why);
    // Of the readers only this one needs `lpi`, as ghostscript draws the page at the final
    // resolution.
    case PagesKind::pdf:  return pagesReadPdf(path, lpi, append, why);
    case PagesKind::bff:
        *why = std::string(path) + " is a BFF file already; a .bff is made from TIFF, PNG, PBM and PDF files";
        return PAGES_BAD_INPUT;
    case PagesKind::unknown: break;
    }
    *why = std::string(path) + " is neither a TIFF, PNG or PBM image nor a PDF document";
    return PAGES_BAD_INPUT;
}

int makeBff(const Options &o, int *pages, std::string *why) {
    CHandle<FILE, fclose> out(fopen(o.output, "w+b"));
    if (!out) {
        *why = std::string("cannot create ") + o.output + ": " + strerror(errno);
        return PAGES_CANNOT_RUN;
    }
    // Set up only once the file could be created, so a failed fopen removes nothing. Being
    // declared after `out`, it is destroyed first: on an early return the name is removed, then
    // the stream closed.
    PagesOutputGuard guard{o.output};
    // Carried from one append to the next across all inputs and then given to pageBffFinish, so it
    // must not be reset between inputs.
    int32_t pageSize = 0;
    for (const char *input : o.inputs)
        if (int rc = appendInput(input, out.get(), o.lpi, pages, &pageSize, why); rc != PAGES_OK) return rc;
    std::string reason;
    if (pageBffFinish(out.get(), pageSize, &reason) != PAGE_BFF_OK) {
        *why = std::string("writing ") + o.output + " failed" + (reason.empty() ? "" : ": " + reason);
        return PAGES_CANNOT_RUN;
    }
    guard.finished = true;
    return PAGES_OK;
}

int run(int argc, char **argv) {
    // Recognised only as the sole argument; next to others, parseArgs refuses it as an unknown
    // option.
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("Tarvik-pages %s\n", TK_VERSION);
        return PAGES_OK;
    }
    Options o;
    std::string why;
    bool help = false;
    if (parseArgs(argc, argv, &o, &why, &help) != PAGES_OK) {
        fprintf(stderr, "Tarvik-pages: %s\n%s(Tarvik-pages --help says more)\n", why.c_str(), kUsage);
        return PAGES_CANNOT_RUN;
    }
    // Checked before the options are used: after --help the output is still null and the inputs
    // are empty.
    if (help) {
        printf("%s%s", kUsage, kHelp);
        return PAGES_OK;
    }
    int pages = 0;
    // Both ways give the same kind of result, which becomes the exit status, and both count the
    // pages written for the summary.
    const int rc = o.makeBff ? makeBff(o, &pages, &why) : pagesWriteTiff(o.inputs, o.lpi, o.output, &pages, &why);
    if (rc != PAGES_OK) {
        fprintf(stderr, "Tarvik-pages: %s\n", why.c_str());
        return rc;
    }
    printf("%s: %d page%s, %s, %ld bytes", o.output, pages, pages == 1 ? "" : "s", resolutionText(o.lpi),
           fileSize(o.output));
    // The BFF file alone does not tell the sender that its lines are doubled, so the summary names
    // the setting that goes with it: 0 for standard, 1 for fine.
    if (o.makeBff)
        printf("; send it with \"fineResolution\": %d", o.lpi == PAGES_LPI_STANDARD ? 0 : 1);
    printf("\n");
    return PAGES_OK;
}

}  // namespace
}  // namespace tarvik

int main(int argc, char **argv) { return tarvik::run(argc, argv); }
