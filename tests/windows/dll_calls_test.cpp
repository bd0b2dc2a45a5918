// libkavri.dll as a Windows program loads it: every listed name is found by name with
// GetProcAddress, and (32-bit) calling a fixed-result name with any number of arguments
// leaves the caller's stack as a cdecl caller expects: the caller removes the arguments,
// the callee does not.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// {name, value} for every name that a fixed-result routine stands behind.
struct FixedResult {
    const char* name;
    bool is_double;
    double value;
};

const FixedResult kFixedResults[] = {
#include "fixed-results.inc"
};

std::vector<std::string> listed_names() {
    std::ifstream in(KAVRI_EXPORT_NAMES);
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) names.push_back(line);
    return names;
}

using AnyFunction = void (*)();

// A looked-up address as the function type it is called through.
template <typename Function>
Function as(FARPROC address) {
    return reinterpret_cast<Function>(reinterpret_cast<AnyFunction>(address));
}

class Dll : public ::testing::Test {
protected:
    static void SetUpTestSuite() { module_ = LoadLibraryA("libkavri.dll"); }
    static void TearDownTestSuite() {
        if (module_) FreeLibrary(module_);
    }
    void SetUp() override { ASSERT_NE(module_, nullptr) << "LoadLibrary failed: " << GetLastError(); }
    static FARPROC find(const std::string& name) { return GetProcAddress(module_, name.c_str()); }

    static HMODULE module_;
};

HMODULE Dll::module_ = nullptr;

TEST_F(Dll, EveryListedNameIsFoundByName) {
    const std::vector<std::string> names = listed_names();
    ASSERT_EQ(names.size(), 258u);
    for (const std::string& name : names) EXPECT_NE(find(name), nullptr) << name;
    EXPECT_EQ(find("answer_int_one"), nullptr);  // the routines themselves stay inside
    EXPECT_EQ(find("_libzelto_open_all_spectrometers"), nullptr);
}

TEST_F(Dll, FixedResultNamesAnswerTheirValue) {
    for (const FixedResult& f : kFixedResults) {
        const FARPROC p = find(f.name);
        ASSERT_NE(p, nullptr) << f.name;
        int status = 4242;
        if (f.is_double)
            EXPECT_EQ(as<double(__cdecl*)(int, int*)>(p)(99, &status), f.value) << f.name;
        else
            EXPECT_EQ(as<int(__cdecl*)(int, int*)>(p)(99, &status), f.value) << f.name;
        EXPECT_EQ(status, 4242) << f.name;
    }
}

#if defined(__i386__)

// Pushes `count` zero arguments, calls `function`, removes the arguments as a cdecl caller
// does, and answers how many bytes the stack pointer then is off from where it started:
// 0 for a cdecl callee, 4 x count for one that removed its arguments itself (stdcall).
// A double result is dropped from the x87 stack.
extern "C" int call_measuring_stack(AnyFunction function, int count, int returns_double);
asm(R"(
    .text
    .globl _call_measuring_stack
_call_measuring_stack:
    pushl %ebp
    movl  %esp, %ebp
    pushl %esi
    movl  %esp, %esi
    movl  12(%ebp), %ecx
1:  testl %ecx, %ecx
    jz    2f
    pushl $0
    decl  %ecx
    jmp   1b
2:  call  *8(%ebp)
    cmpl  $0, 16(%ebp)
    je    3f
    fstp  %st(0)
3:  movl  12(%ebp), %ecx
    leal  (%esp,%ecx,4), %esp
    movl  %esp, %eax
    subl  %esi, %eax
    movl  %esi, %esp
    popl  %esi
    popl  %ebp
    ret
)");

// A callee that removes its own two arguments: what the check must catch.
extern "C" int __stdcall removes_its_arguments(int, int) { return 1; }

TEST(CdeclStack, TheCheckSeesACalleeThatRemovesItsArguments) {
    EXPECT_EQ(call_measuring_stack(reinterpret_cast<AnyFunction>(&removes_its_arguments), 2, 0), 8);
}

TEST_F(Dll, FixedResultNamesLeaveTheStackToTheCallerForAnyArgumentCount) {
    for (const FixedResult& f : kFixedResults) {
        const FARPROC p = find(f.name);
        ASSERT_NE(p, nullptr) << f.name;
        for (int count = 0; count <= 7; ++count)
            EXPECT_EQ(call_measuring_stack(as<AnyFunction>(p), count, f.is_double), 0) << f.name << " with " << count;
    }
}

#endif

}  // namespace
