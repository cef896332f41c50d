/*
 * What the kernel driver behind \\.\ZERVDRV answers, shared by the driver, the library's driver holder
 * and the tests: plain C, since the driver is built freestanding.
 *
 * Every control code is of device type 0x8000, buffered, any access, and reads no input.
 */
#ifndef ZERV_PROTOCOL_ZERVDRV_PROTOCOL_H_
#define ZERV_PROTOCOL_ZERVDRV_PROTOCOL_H_

#define ZERVDRV_DEVICE_PATH "\\\\.\\ZERVDRV"

#define ZERVDRV_DEVICE_TYPE 0x8000
/* The layout of CTL_CODE with METHOD_BUFFERED and FILE_ANY_ACCESS (both 0), written out because the
 * system header's macro gives no constant expression that a case label accepts. */
#define ZERVDRV_CONTROL_CODE(function) ((((unsigned)ZERVDRV_DEVICE_TYPE) << 16) | ((unsigned)(function) << 2))

/* Function 0x806: the port information block. Byte 24 is the number of physical parallel ports, the
 * other bytes are zero; a shorter output buffer is refused and nothing is written. */
#define ZERVDRV_IOCTL_PORT_INFO ZERVDRV_CONTROL_CODE(0x806) /* 0x80002018 */
#define ZERVDRV_PORT_INFO_SIZE 36
#define ZERVDRV_PARALLEL_COUNT_OFFSET 24

/* Function 0x807, for tests: three little-endian 32-bit counts since the driver was started (port
 * information requests answered, creates, closes). A shorter buffer is refused the same way. */
#define ZERVDRV_IOCTL_COUNTERS ZERVDRV_CONTROL_CODE(0x807) /* 0x8000201C */
#define ZERVDRV_COUNTERS_SIZE 12

/* Both answers are byte layouts, the same for a 32-bit and a 64-bit driver and caller: codes and counts
 * are 32 bits wide whatever the compiler makes of long. */
#ifdef __cplusplus
#define ZERVDRV_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define ZERVDRV_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif
ZERVDRV_STATIC_ASSERT(sizeof(ZERVDRV_IOCTL_PORT_INFO) == 4 && ZERVDRV_IOCTL_PORT_INFO == 0x80002018u,
                      "device type 0x8000, function 0x806, buffered, any access: one 32-bit code");
ZERVDRV_STATIC_ASSERT(ZERVDRV_IOCTL_COUNTERS == 0x8000201Cu, "function 0x807");
ZERVDRV_STATIC_ASSERT(ZERVDRV_PARALLEL_COUNT_OFFSET < ZERVDRV_PORT_INFO_SIZE, "the count lies inside the block");
ZERVDRV_STATIC_ASSERT(ZERVDRV_COUNTERS_SIZE == 3 * 4, "three 32-bit counts");

#endif /* ZERV_PROTOCOL_ZERVDRV_PROTOCOL_H_ */
