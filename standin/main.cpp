// standin.exe --list | standin.exe SCENARIO
namespace standin {
int run_main(int argc, wchar_t** argv);
}

int wmain(int argc, wchar_t** argv) { return standin::run_main(argc, argv); }
