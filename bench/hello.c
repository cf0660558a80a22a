/* The floor for the greetings: one line through the C library's printf. */
#include <stdio.h>

int main(void) {
    printf("Hello Quillmarsh\r\n");
    return 0;
}
