#!/usr/bin/python3
"""A Modbus TCP server for the client tests, on 127.0.0.1 and the port given.

Holding register i holds 10 * i, input register i holds 1000 + i, discrete
input i is i % 2, coils start off. Addresses are taken as they come (0 is
the first register).
"""
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartTcpServer

logging.disable(logging.CRITICAL)
port = int(sys.argv[1])
store = ModbusSlaveContext(
    di=ModbusSequentialDataBlock(0, [i % 2 for i in range(100)]),
    co=ModbusSequentialDataBlock(0, [0] * 100),
    hr=ModbusSequentialDataBlock(0, [10 * i for i in range(100)]),
    ir=ModbusSequentialDataBlock(0, [1000 + i for i in range(100)]),
    zero_mode=True,
)
StartTcpServer(context=ModbusServerContext(slaves=store, single=True), address=("127.0.0.1", port))
