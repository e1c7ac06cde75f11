// ThreadSanitizer reads these when the tests run instrumented. Pango matches font sets on
// a thread of its own and hands the results over through GLib's locks, which are not
// instrumented: what it reports there between fontconfig's and Pango's own code is not a
// race of ours.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libpangoft2-1.0.so.0\n"
         "called_from_lib:libfontconfig.so.1\n"
         "race:FcValueSave\n"
         "mutex:g_rw_lock_reader_lock\n"
         "mutex:g_rw_lock_writer_lock\n";
}
