/* Libraries whose export tables the Windows export check must refuse, one
   per fault: BAD_EXPORTS_STDCALL exports a decorated name (Dll_Startup@4),
   BAD_EXPORTS_UNDERSCORE a name with a leading underscore, and
   BAD_EXPORTS_ORDINAL (with bad_exports_ordinal.def) one entry by ordinal
   only. */
#if defined(BAD_EXPORTS_STDCALL)
__declspec(dllexport) int __stdcall Dll_Startup(void* core) {
  return core != 0;
}
__declspec(dllexport) int Dll_Shutdown(void) { return 0; }
#elif defined(BAD_EXPORTS_UNDERSCORE)
/* NOLINTNEXTLINE(bugprone-reserved-identifier): the fault under test. */
__declspec(dllexport) int _Dll_Startup(void* core) { return core != 0; }
__declspec(dllexport) int Dll_Shutdown(void) { return 0; }
#elif defined(BAD_EXPORTS_ORDINAL)
int Dll_Startup(void* core) { return core != 0; }
int Dll_Shutdown(void) { return 0; }
#else
#error "choose a fault"
#endif
