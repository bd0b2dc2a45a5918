/* hold_file FILE SECONDS MARK: opens FILE as a spreadsheet program does (no sharing: no
   one may replace, write or delete it meanwhile), creates MARK once it holds it, and lets
   go after SECONDS. For stage 40's locked-output run. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: hold_file FILE SECONDS MARK\n");
        return 2;
    }
    HANDLE held = CreateFileA(argv[1], GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (held == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "hold_file: cannot open %s (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    FILE* mark = fopen(argv[3], "w");
    if (mark) fclose(mark);
    Sleep((DWORD)(atof(argv[2]) * 1000));
    CloseHandle(held);
    return 0;
}
