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
#define ZERVDRV_CONTROL_CODE(function) (((unsigned long)ZERVDRV_DEVICE_TYPE << 16) | ((unsigned long)(function) << 2))

/* Function 0x806: the port information block. Byte 24 is the number of physical parallel ports, the
 * other bytes are zero; a shorter output buffer is refused and nothing is written. */
#define ZERVDRV_IOCTL_PORT_INFO ZERVDRV_CONTROL_CODE(0x806) /* 0x80002018 */
#define ZERVDRV_PORT_INFO_SIZE 36
#define ZERVDRV_PARALLEL_COUNT_OFFSET 24

/* Function 0x807, for tests: three little-endian 32-bit counts since the driver was started (port
 * information requests answered, creates, closes). A shorter buffer is refused the same way. */
#define ZERVDRV_IOCTL_COUNTERS ZERVDRV_CONTROL_CODE(0x807) /* 0x8000201C */
#define ZERVDRV_COUNTERS_SIZE 12

#endif /* ZERV_PROTOCOL_ZERVDRV_PROTOCOL_H_ */
