# A release host that crawls, for the download's low-speed rows. Usage:
#   crawl_server.py CERT KEY ADDRESS PORT MODE_FILE READY_FILE
# Serves TLS on ADDRESS:PORT; each connection does what MODE_FILE says at accept:
#   head-first  the response head goes out as soon as the handshake is done, before
#               the request is read, so it is already waiting when the client first
#               reads; then one body byte every half second
#   silent      nothing after the handshake: the request is read and never answered
# READY_FILE appears once the socket listens.
import socket
import ssl
import sys
import threading
import time

cert, key, address, port, mode_file, ready = sys.argv[1:]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((address, int(port)))
listener.listen(16)
open(ready, "w").close()

HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        b"Content-Length: 65536\r\n\r\n")


def serve(raw):
    try:
        conn = context.wrap_socket(raw, server_side=True)
        with open(mode_file) as f:
            mode = f.read().strip()
        if mode == "head-first":
            conn.sendall(HEAD)
            for _ in range(65536):
                conn.sendall(b"x")
                time.sleep(0.5)
        else:
            while conn.recv(4096):
                pass
    except (OSError, ssl.SSLError):
        pass
    finally:
        raw.close()


while True:
    client, _ = listener.accept()
    threading.Thread(target=serve, args=(client,), daemon=True).start()
