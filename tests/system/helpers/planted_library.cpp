// A library that a test plants in the current folder under a bare name, to
// see whether a program's search for that name finds it there.

#ifdef _WIN32
extern "C" __declspec(dllexport) int plantedLibraryMarker()
#else
extern "C" int plantedLibraryMarker()
#endif
{
    return 42;
}
