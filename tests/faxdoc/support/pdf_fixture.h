#pragma once
// A valid one-page PDF around a content stream of the caller's bytes: documents of any size for
// the T.434 tests and bench, which PoDoFo's parse accepts.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tarvik::faxtest {

inline std::vector<uint8_t> pdfAroundStream(const std::string &stream) {
    std::vector<size_t> offsets;
    std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    auto obj = [&](const std::string &body) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    obj("<< /Type /Catalog /Pages 2 0 R >>");
    obj("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    obj("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>");
    obj("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
    size_t xref = pdf.size();
    char line[32];
    pdf += "xref\n0 5\n0000000000 65535 f \n";
    for (size_t o : offsets) {
        snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        pdf += line;
    }
    pdf += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return std::vector<uint8_t>(pdf.begin(), pdf.end());
}

}  // namespace tarvik::faxtest
