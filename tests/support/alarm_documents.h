/*
 * Builds the XML by plain string concatenation, so a test picks only the time and the plates while
 * the device fields stay the same.
 */
#pragma once

#include <string>
#include <vector>

namespace nodra::testing {

// A camera's alarm document with the given time and plate reads, one list
// item each.
inline std::string alarm_document(const std::string& current_time, const std::vector<std::string>& plates) {
    std::string items;
    for (const auto& p : plates) {
        // CDATA lets a plate holding `&` or `<` through without escaping.
        items += "<item><plateNumber type=\"string\"><![CDATA[" + p +
                 "]]></plateNumber><PlateConfidence type=\"uint32\" count=\"1\">93</PlateConfidence></item>";
    }
    // Both counts come from plates.size() and so agree with the items: two plates give 2 in each,
    // an empty vector gives 0 and an empty listInfo.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<config version=\"1.0\" xmlns=\"http://www.example.com/ver10\">\n"
           "<smartType type=\"openAlramObj\">VEHICE</smartType>\n"
           "<currentTime type=\"tint64\">" + current_time + "</currentTime>\n"
           "<mac type=\"string\">58:5b:69:01:02:03</mac>\n"
           "<sn type=\"string\">N5GB0001</sn>\n"
           "<plateCount type=\"uint32\">" + std::to_string(plates.size()) + "</plateCount>\n"
           "<listInfo type=\"list\" count=\"" + std::to_string(plates.size()) + "\">" + items + "</listInfo>\n"
           "</config>\n";
}

}  // namespace nodra::testing
