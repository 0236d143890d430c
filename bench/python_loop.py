#!/usr/bin/python3
"""The same personalised campaign sent with smtplib + email, for comparison."""
import smtplib
import sys
import time
from email.message import EmailMessage
from email.headerregistry import Address

port, rows = int(sys.argv[1]), int(sys.argv[2])
html = ("<html><body><table width=\"600\" style=\"font-family:Arial\"><tr><td>"
        "<h1>Hola {n}</h1><p>Estas son las novedades de este mes para los vecinos de {c}.</p>"
        "<p style=\"color:#555\">Gracias por leernos, {n}. Escríbenos a {e}.</p>"
        "</td></tr></table></body></html>")
text = "Hola {n}. Estas son las novedades de este mes para los vecinos de {c}."

start = time.monotonic()
with smtplib.SMTP("127.0.0.1", port) as smtp:
    for i in range(1, rows + 1):
        email, name, city = f"persona{i}@example.com", f"Persona Núñez {i}", f"Ciudad {i % 97}"
        msg = EmailMessage()
        msg["From"] = Address("Boletín", addr_spec="boletin@example.com")
        msg["To"] = email
        msg["Subject"] = f"Novedades para {name}"
        msg.set_content(text.format(n=name, c=city))
        msg.add_alternative(html.format(n=name, c=city, e=email), subtype="html")
        smtp.send_message(msg)
seconds = time.monotonic() - start
print(f"python rows={rows} seconds={seconds:.2f} rate={rows / seconds:.0f} msg/s")
