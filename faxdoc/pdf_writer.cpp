/*
 * Writes a PDF of fax pages strictly from front to back. The offset of each object is noted when
 * it is begun, and the table at the end is printed from these notes; each byte also feeds the MD5
 * that becomes the document's identifier. A caller creates the document, adds pages with
 * PdfCCITTImage, calls PdfFinishDocument once and then PdfCloseDocument, which leaves the file
 * itself open. Failed writes come to light only at the end, when the trailer checks the file's
 * error state.
 */
#include "faxdoc/pdf_writer.h"

#include <sys/types.h>

#include <charconv>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "runtime/md5rc4.h"
#include "runtime/my_malloc.h"
#include "runtime/time.h"

namespace tarvik {

namespace {

// "%f" of printf, always with '.': the process locale is the loop thread's business.
struct Fixed6 {
    char text[64];
    explicit Fixed6(double v) {
        // std::to_chars writes no terminator, so one byte is held back for it; 1.5 becomes
        // "1.500000".
        auto r = std::to_chars(text, text + sizeof text - 1, v, std::chars_format::fixed, 6);
        *r.ptr = '\0';
    }
};

// The size of a page's image on paper in millimetres, and whether it exceeds A4.
struct Placement {
    double xmm, ymm;
    bool longPage;
};

Placement placement(int width, int height, int fine) {
    double v = fine ? PDF_LINES_PER_MM_FINE : PDF_LINES_PER_MM_STANDARD;
    Placement p;
    // The pel density across the page is the same for both resolutions; only the line density
    // depends on `fine`.
    p.xmm = PDF_SCALE * width / PDF_PELS_PER_MM;
    p.ymm = height * PDF_SCALE / v;
    p.longPage = p.xmm > PDF_A4_WIDTH_MM || p.ymm > PDF_A4_HEIGHT_MM;
    return p;
}

// Every byte of the document passes here on its way to the file, so that the identifier's MD5
// is ready when the document ends: reading megabytes back would stall the thread that finishes
// a long fax, where the page jobs that write them run on the pool.
void emit(PdfWriterDocument *d, const void *bytes, size_t length) {
    if (length == 0) return;
    MD5Update(&d->md5, bytes, length);
    // The result needs no check here: the error state stays with the FILE, and PdfTrailer asks for
    // it.
    fwrite(bytes, 1, length, d->file);
}

void emit(PdfWriterDocument *d, const char *text) { emit(d, text, strlen(text)); }

// Only integers and texts go through printf here ("%d", "%s", "%ld"): they do not depend on
// the locale. Doubles are printed by Fixed6 first. Every text printed is an object's dictionary
// or a line of the tables, far below the buffer's size; one that did not fit would leave the
// document unable to end well.
void vprint(PdfWriterDocument *d, const char *format, va_list args) {
    char text[1024];
    int length = vsnprintf(text, sizeof text, format, args);
    // vsnprintf returns the full length even when it had to cut, so 1023 characters are the most
    // that pass. A longer text is left out entirely and the document marked as failed.
    if (length >= 0 && length < static_cast<int>(sizeof text)) emit(d, text, static_cast<size_t>(length));
    else d->failed = 1;
}

void print(PdfWriterDocument *d, const char *format, ...) __attribute__((format(printf, 2, 3)));
void print(PdfWriterDocument *d, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vprint(d, format, args);
    va_end(args);
}

int PdfCreateObject(PdfWriterDocument *d) {
    // Taken before the object's first line is printed, because the cross-reference table must
    // point at its number.
    off_t pos = ftello(d->file);
    if (pos < 0) return -1;
    auto *offsets = static_cast<int64_t *>(
        my_realloc(d->objectOffsets, sizeof(int64_t) * static_cast<size_t>(d->objectCount + 1), __func__, __LINE__));
    if (offsets == nullptr) return -1;
    d->objectOffsets = offsets;
    d->objectOffsets[d->objectCount] = pos;
    // Raised before printing, so numbers start at 1 and object n has its offset at index n - 1.
    // Number 0 is the free entry that heads the table.
    d->objectCount++;
    print(d, "%d 0 obj\n", d->objectCount);
    return d->objectCount;
}

void PdfFinishObject(PdfWriterDocument *d) { emit(d, "\nendobj\n", 8); }

int PdfObject(PdfWriterDocument *d, const char *format, ...) __attribute__((format(printf, 2, 3)));
int PdfObject(PdfWriterDocument *d, const char *format, ...) {
    int n = PdfCreateObject(d);
    if (n < 0) return -1;
    va_list args;
    va_start(args, format);
    vprint(d, format, args);
    va_end(args);
    PdfFinishObject(d);
    return n;
}

int PdfStreamObject(PdfWriterDocument *d, const uint8_t *data, int length, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// The caller's dictionary has to state the length itself, either directly or through a reference
// to another object.
int PdfStreamObject(PdfWriterDocument *d, const uint8_t *data, int length, const char *format, ...) {
    int n = PdfCreateObject(d);
    if (n < 0) return -1;
    va_list args;
    va_start(args, format);
    vprint(d, format, args);
    va_end(args);
    emit(d, "stream\n");
    if (length > 0) emit(d, data, static_cast<size_t>(length));
    // The line break before the keyword is not part of the data and not counted in the stream's
    // length.
    emit(d, "\nendstream");
    PdfFinishObject(d);
    return n;
}

// The name /Im with the page's index must be the same here, in the image's dictionary and in the
// page's content stream, or the page would not find its image.
int PdfImageResources(PdfWriterDocument *d, int index, int image) {
    return PdfObject(d, "<<\n/ProcSet [/PDF /ImageB ]\n/XObject <<\n/Im%d %d 0 R\n>>\n/ExtGState <<\n/GS1 %d 0 R\n>>\n>>",
                     index, image, d->extGStateObject);
}

int PdfImageGState(PdfWriterDocument *d, int index, int width, int height, int fine) {
    double v = fine ? PDF_LINES_PER_MM_FINE : PDF_LINES_PER_MM_STANDARD;
    Placement p = placement(width, height, fine);
    // Must agree with the MediaBox that PdfPages gives a long page, otherwise the image would sit
    // at the wrong height.
    double pageHeight = p.longPage ? 72 * (p.ymm + PDF_LONG_PAGE_EXTRA_MM) / 25.4 : PDF_A4_HEIGHT_PT;
    // PDF draws an image as a unit square, so the matrix holds its width and height in points; 72
    // / 25.4 converts from millimetres.
    double a = width / PDF_PELS_PER_MM * PDF_SCALE * 72 / 25.4;
    double dd = height / v * PDF_SCALE * 72 / 25.4;
    // PDF counts upwards from the bottom edge, so this is the image's lower edge. A page 842 high
    // with a margin of 10 and an image of 700 would give 132.
    double y = (pageHeight - PDF_TOP_MARGIN_PT) - dd;
    char text[256];
    int length = snprintf(text, sizeof text, "/GS1 gs\nq\n%s 0 0 %s 0 %s cm\n/Im%d Do\nQ", Fixed6(a).text,
                          Fixed6(dd).text, Fixed6(y).text, index);
    // A cut content stream would lack its closing operators, so it is not written.
    if (length < 0 || length >= static_cast<int>(sizeof text)) return -1;
    return PdfStreamObject(d, reinterpret_cast<const uint8_t *>(text), length, "<<\n/Length %d\n>>", length);
}

int PdfPages(PdfWriterDocument *d) {
    int tree = PdfCreateObject(d);
    if (tree < 0) return -1;
    emit(d, "<<\n/Type /Pages\n/Kids [");
    // Names the page objects before they exist. With the tree as object 12 and three pages they
    // are 13, 14 and 15, which holds only while the loop below creates exactly one object per page
    // and nothing comes between.
    for (int i = 0; i < d->pageCount; i++) print(d, "%d 0 R ", tree + 1 + i);
    // This MediaBox is inherited by the pages; long ones override it with their own.
    print(d, "]\n/Count %d\n/MediaBox [0 0 %s %s]\n>>", d->pageCount, Fixed6(PDF_A4_WIDTH_PT).text,
          Fixed6(PDF_A4_HEIGHT_PT).text);
    PdfFinishObject(d);
    for (int i = 0; i < d->pageCount; i++) {
        const PdfWriterPage &pg = d->pages[i];
        if (PdfCreateObject(d) < 0) return -1;
        print(d, "<<\n/Type /Page\n/Parent %d 0 R\n/Resources %d 0 R\n/Contents %d 0 R\n", tree,
              pg.resourcesObject, pg.contentsObject);
        // The long-page test uses the resolution of the page added last, as the document keeps
        // only that one.
        Placement p = placement(pg.width, pg.height, d->fine);
        if (p.longPage)
            print(d, "/MediaBox [0 0 %s %s]\n", Fixed6(72 * p.xmm / 25.4).text,
                  Fixed6(72 * (p.ymm + PDF_LONG_PAGE_EXTRA_MM) / 25.4).text);
        emit(d, ">>");
        PdfFinishObject(d);
    }
    return tree;
}

int PdfXmpTag(PdfWriterDocument *d) {
    timeval now = gettime();
    time_t seconds = now.tv_sec;
    struct tm t {};
    // The time is broken down as UTC to match the fixed +00:00 in the stamp.
    if (gmtime_portable(&seconds, &t) == nullptr) return -1;
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    char packet[4096];
    int length = snprintf(
        packet, sizeof packet,
        "<?xpacket begin=\"%c%c%c\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Adobe XMP Core 5.6-c015 84.158975, 2016/02/13-02:40:29\">\n"
        "   <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
        "      <rdf:Description rdf:about=\"\"\n"
        "            xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
        "            xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
        "            xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\"\n"
        "            xmlns:stEvt=\"http://ns.adobe.com/xap/1.0/sType/ResourceEvent#\"\n"
        "            xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\"\n"
        "            xmlns:pdfaExtension=\"http://www.aiim.org/pdfa/ns/extension/\"\n"
        "            xmlns:pdfaSchema=\"http://www.aiim.org/pdfa/ns/schema#\"\n"
        "            xmlns:pdfaProperty=\"http://www.aiim.org/pdfa/ns/property#\">\n"
        "         <xmp:CreateDate>%s</xmp:CreateDate>\n"
        "         <xmp:ModifyDate>%s</xmp:ModifyDate>\n"
        "         <xmp:MetadataDate>%s</xmp:MetadataDate>\n"
        "         <xmp:CreatorTool>%s</xmp:CreatorTool>\n"
        "         <dc:format>application/pdf</dc:format>\n"
        "         <xmpMM:VersionID>1</xmpMM:VersionID>\n"
        "         <pdfaid:part>1</pdfaid:part>\n"
        "         <pdfaid:conformance>B</pdfaid:conformance>\n"
        "      </rdf:Description>\n"
        "   </rdf:RDF>\n"
        "</x:xmpmeta>\n"
        "<?xpacket end=\"w\"?>",
        0xEF, 0xBB, 0xBF, stamp, stamp, stamp, "");
    if (length < 0 || length >= static_cast<int>(sizeof packet)) return -1;
    int m = PdfCreateObject(d);
    if (m < 0) return -1;
    // The length is given as a reference to the next object, so that object must be created
    // directly after this one.
    print(d, "<</Type /Metadata\n/Subtype /XML\n/Length %d 0 R\n>>\n", m + 1);
    emit(d, "stream\n");
    // Goes straight to emit, because the packet is larger than the buffer in vprint.
    emit(d, packet, static_cast<size_t>(length));
    emit(d, "\nendstream");
    PdfFinishObject(d);
    if (PdfObject(d, "%d", length) < 0) return -1;
    return m;
}

int PdfIccProfile(PdfWriterDocument *d) {
    return PdfStreamObject(d, kSrgbProfileZ, kSrgbProfileZLength, "<</Filter/FlateDecode/Length %d/N 3>>",
                           kSrgbProfileZLength);
}

int PdfOutputIntent(PdfWriterDocument *d, int profile) {
    int intent = PdfObject(d,
                           "<</Type /OutputIntent\n/DestOutputProfile %d 0 R\n/OutputConditionIdentifier(sRGB "
                           "IEC61966-2.1)\n/S/GTS_PDFA1>>",
                           profile);
    if (intent < 0) return -1;
    // Returns the number of the array, not of the intent, since the catalog's /OutputIntents
    // refers to an array.
    return PdfObject(d, "[%d 0 R]", intent);
}

// The cross-reference table; its offset is that of the keyword "xref", which is what a reader
// seeks to.
int64_t PdfXref(PdfWriterDocument *d) {
    off_t pos = ftello(d->file);
    if (pos < 0) return -1;
    // The size includes entry 0, hence the + 1.
    print(d, " \nxref\n0 %d\n0000000000 65535 f \n", d->objectCount + 1);
    // Entry i describes object i + 1. The format fixes each entry at 20 bytes including the line
    // end, as readers compute an entry's place from its number.
    for (int i = 0; i < d->objectCount; i++)
        print(d, "%010lu 00000 n \n", static_cast<unsigned long>(d->objectOffsets[i]));
    // Skips the space and the line break printed before the keyword.
    return pos + 2;
}

int PdfTrailer(PdfWriterDocument *d, int catalog, int64_t xref) {
    // The identifier is the MD5 of every byte before the trailer.
    uint8_t digest[16];
    // Has to come before the trailer is printed, as the identifier is part of it. This also ends
    // the hash, so a document can be finished only once.
    MD5Final(digest, &d->md5);
    char id[33];
    // Each call writes two digits and a terminator that the next one overwrites; the last
    // terminator lands in id[32].
    for (int i = 0; i < 16; i++) snprintf(id + 2 * i, 3, "%02x", digest[i]);
    print(d, "trailer\n<<\n/Size %d\n/Root %d 0 R\n/ID [(%s) (%s)]\n>>\nstartxref\n%ld\n%%%%EOF\n",
          d->objectCount + 1, catalog, id, id, static_cast<long>(xref));
    // Flushing first brings out errors of writes still held in the buffer; ferror reports the
    // earlier ones, and the flag covers texts that did not fit.
    return fflush(d->file) == 0 && !ferror(d->file) && !d->failed ? 0 : -1;
}

}  // namespace

PdfWriterDocument *PdfCreateDocument(FILE *file) {
    // The identifier hashes the document from its first byte on: the file must start with it.
    if (file == nullptr || ftello(file) != 0) return nullptr;
    auto *d = static_cast<PdfWriterDocument *>(my_calloc(1, sizeof(PdfWriterDocument), __func__, __LINE__));
    if (d == nullptr) return nullptr;
    d->file = file;
    // Must precede the first print, which already feeds the hash.
    MD5Init(&d->md5);
    // Four bytes above 127 in a comment are the PDF convention for marking a file as binary.
    print(d, "%%PDF-1.6\n%%%c%c%c%c\n", 0xE2, 0xE3, 0xCF, 0xD3);
    int halftone = PdfObject(d, "%s",
                             "<<\n/Type /Halftone\n/HalftoneType 1\n/HalftoneName (Default)\n/Frequency 60\n"
                             "/Angle 45\n/SpotFunction /Round\n>>");
    // One graphics state serves all pages; their resources refer to it by this number.
    d->extGStateObject = PdfObject(d, "%s", "<<\n/Type /ExtGState\n/SA false\n/OP false\n/HT /Default\n>>");
    if (halftone < 0 || d->extGStateObject < 0) {
        PdfCloseDocument(d);
        return nullptr;
    }
    return d;
}

int PdfCCITTImage(PdfWriterDocument *d, int k, int fine, int width, int height, const uint8_t *data, int length) {
    if (d == nullptr || (data == nullptr && length > 0) || length < 0) return -1;
    // Makes room for one more page, but the page counts only once its objects are written: after a
    // failure pageCount is unchanged and the slot is used again by the next call.
    auto *pages = static_cast<PdfWriterPage *>(
        my_realloc(d->pages, sizeof(PdfWriterPage) * static_cast<size_t>(d->pageCount + 1), __func__, __LINE__));
    if (pages == nullptr) return -1;
    d->pages = pages;
    int i = d->pageCount;
    d->fine = fine;
    PdfWriterPage &pg = d->pages[i];
    pg.width = width;
    pg.height = height;
    // Written before the image, so that its number is known when the image's dictionary refers to
    // it.
    int lengthObject = PdfObject(d, "%d", length);
    if (lengthObject < 0) return -1;
    // k goes unchanged into /K, where PDF takes 0 as one-dimensional coding, a positive value as
    // mixed and a negative one as purely two-dimensional.
    int image = PdfStreamObject(d, data, length,
                                "<<\n/Type /XObject\n/Subtype /Image\n/Name /Im%d\n/Width %d\n/Height %d\n"
                                "/BitsPerComponent 1\n/ColorSpace /DeviceGray\n/Length %d 0 R\n"
                                "/Filter /CCITTFaxDecode\n/DecodeParms \n<<\n/K %d /Columns %d\n>>\n>>",
                                i, width, height, lengthObject, k, width);
    if (image < 0) return -1;
    pg.resourcesObject = PdfImageResources(d, i, image);
    if (pg.resourcesObject < 0) return -1;
    pg.contentsObject = PdfImageGState(d, i, width, height, fine);
    if (pg.contentsObject < 0) return -1;
    d->pageCount++;
    return 0;
}

// The order follows the references: the catalog needs the numbers of the page tree, metadata and
// intents, the cross-reference table needs the offsets of all objects, and the trailer needs the
// table's own offset. A document without pages is refused before anything is written.
int PdfFinishDocument(PdfWriterDocument *d) {
    if (d == nullptr || d->pageCount == 0) return -1;
    int tree = PdfPages(d);
    if (tree < 0) return -1;
    int metadata = PdfXmpTag(d);
    if (metadata < 0) return -1;
    int profile = PdfIccProfile(d);
    if (profile < 0) return -1;
    int intents = PdfOutputIntent(d, profile);
    if (intents < 0) return -1;
    int catalog = PdfObject(d, "<<\n/Type /Catalog\n/Metadata %d 0 R\n/Pages %d 0 R\n/OutputIntents %d 0 R\n>>",
                            metadata, tree, intents);
    if (catalog < 0) return -1;
    int64_t xref = PdfXref(d);
    if (xref < 0) return -1;
    return PdfTrailer(d, catalog, xref);
}

// Releases the bookkeeping only, at any stage of the document; the FILE remains the caller's to
// close.
void PdfCloseDocument(PdfWriterDocument *d) {
    if (d == nullptr) return;
    if (d->objectOffsets != nullptr) my_free(d->objectOffsets, __func__, __LINE__);
    if (d->pages != nullptr) my_free(d->pages, __func__, __LINE__);
    my_free(d, __func__, __LINE__);
}

}  // namespace tarvik
