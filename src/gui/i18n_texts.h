#pragma once
// One row per key: Persian and English always; German, Arabic, Chinese and
// Russian where those tables have the key (null otherwise).

namespace gui::catalogue {

struct Row {
    const char* key;
    const char* fa;
    const char* en;
    const char* de;
    const char* ar;
    const char* zh;
    const char* ru;
};

extern const Row kRows[];
extern const int kRowCount;

}  // namespace gui::catalogue
