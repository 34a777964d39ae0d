/* Makes the output record of a component from its port file, fills it, and prints the
 * record's text form and the bytes of its data payload.
 *
 *   make_record examples/make_record.ports
 */
#include <stdint.h>
#include <stdio.h>

#include "quv/data.h"

/* One sample value per type code, in the text form that read_kvt_type_value reads; complex,
 * dcomplex and undefined values hold nothing. */
static const char *const kSamples[KVT_UNDEFINED + 1] = {
    [KVT_EVENT] = "7",  [KVT_BOOLEAN] = "1", [KVT_CHAR] = "x",    [KVT_INTEGER] = "42",
    [KVT_SHORT] = "-2", [KVT_REAL] = "2.0",  [KVT_DREAL] = "1.5", [KVT_STRING] = "hello",
};

int main(int argc, char **argv) {
  int32_t in_number = 0, out_number = 0;
  char in_types[256] = "", out_types[256] = "";
  char text[1024];
  unsigned char payload[256];
  QuvData *record;
  int index, length;

  if (argc != 2) {
    fprintf(stderr, "usage: %s PORT_FILE\n", argv[0]);
    return 2;
  }
  if (!check_configuration(argv[1], text, sizeof text) ||
      !load_configuration(argv[1], &in_number, in_types, &out_number, out_types)) {
    fprintf(stderr, "make_record: %s\n", text);
    return 1;
  }
  printf("inputs:  %d (%s)\noutputs: %d (%s)\n", (int)in_number, in_types, (int)out_number,
         out_types);

  /* Value buffers are allocated only when the type list names out.number types. */
  record = new_data(out_number, out_types, 1);
  if (!record || (record->count > 0 && !record->values[0])) {
    fprintf(stderr, "out.types does not name %d types\n", (int)out_number);
    free_data(record, 1);
    return 1;
  }
  set_time(record, 2.0);
  set_validity(record, 0.5);
  for (index = 0; index < record->count; ++index) {
    const char *sample = kSamples[record->types[index]];
    if (sample) read_kvt_type_value(&record->values[index], record->types[index], sample);
  }

  if (format_data(text, (int)sizeof text, record) < 0) {
    fprintf(stderr, "the text form does not fit %d bytes\n", (int)sizeof text);
  } else {
    printf("text:    %s\n", text);
  }

  length = convert_values_to_buffer(record, payload, (int)sizeof payload);
  if (length < 0) {
    printf("payload: more than %d bytes, too long for a data frame\n", (int)sizeof payload);
  } else {
    printf("payload: %d bytes:", length);
    for (index = 0; index < length; ++index) printf(" %02X", payload[index]);
    printf("\n");
  }
  free_data(record, 1);
  return 0;
}
