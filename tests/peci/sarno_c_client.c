/* A C program of sarno's users: proves the installed header works from C11
 * and prints what a few commands answer. */
#include <sarno/peci.h>

#include <stdio.h>

/* Calls the library from plain C and prints each result, length and answer on one line, which the
   preload test compares word for word. */
static void print_answer(const char *name, int32_t result, int32_t length, const uint8_t *data) {
    printf("%s=%d len=%d ", name, (int)result, (int)length);
    for (int32_t i = 0; i < length && i < 32; ++i)
        printf("%02x", data[i]);
    printf("\n");
}

int main(void) {
    peci_request request = {0};
    peci_cmd_enable_awfcs(&request);
    printf("awfcs=%d size=%d\n", request.awfcs_enable, (int)sizeof request);

    printf("ping=%d\n", (int)peci_cmd_ping(0, 0x30));

    uint8_t data[9] = {0};
    int32_t length = 0;
    int32_t result = peci_cmd_read_temp(0, 0x30, 0, 0, 0, &length, data);
    print_answer("temp", result, length, data);

    static const uint8_t params[] = {4, 0x00, 0x02, 0x00, 0x00};
    length = 0;
    result = peci_cmd_rdpkgconfig(0, 0x30, 0, 0, 0, &length, params, data);
    print_answer("rdpkgconfig", result, length, data);

    /* Reset because a failed call leaves the length alone, and the previous 5 would be printed
       with the -1. */
    length = 0;
    result = peci_cmd_get_dib(1, 0x30, 0, 0, 0, &length, data);
    print_answer("dib", result, length, data);
    return 0;
}
