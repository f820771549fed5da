// A stand-in for a libxlsxwriter of another version than the one the export was built
// against: it reports its version and has every entry point the export looks up, none of
// which may ever be called.
#include <cstdint>
#include <cstdlib>

extern "C" {

std::uint16_t lxw_version_id(void) { return 9; }
const char* lxw_version(void) { return "0.0.9"; }

#define QUORIX_FAKE_ENTRY(name) \
  void name(void) { std::abort(); }
QUORIX_FAKE_ENTRY(workbook_new_opt)
QUORIX_FAKE_ENTRY(workbook_add_worksheet)
QUORIX_FAKE_ENTRY(workbook_add_format)
QUORIX_FAKE_ENTRY(workbook_validate_sheet_name)
QUORIX_FAKE_ENTRY(workbook_close)
QUORIX_FAKE_ENTRY(format_set_bold)
QUORIX_FAKE_ENTRY(format_set_pattern)
QUORIX_FAKE_ENTRY(format_set_fg_color)
QUORIX_FAKE_ENTRY(worksheet_write_string)
QUORIX_FAKE_ENTRY(worksheet_write_number)
QUORIX_FAKE_ENTRY(worksheet_write_boolean)
QUORIX_FAKE_ENTRY(worksheet_freeze_panes)
QUORIX_FAKE_ENTRY(worksheet_set_column)
QUORIX_FAKE_ENTRY(lxw_strerror)
}
