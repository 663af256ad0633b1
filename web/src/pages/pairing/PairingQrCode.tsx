import { useEffect, useRef, useState } from "react";
import QRCode from "qrcode";

export const QR_SIZE_PX = 192;
export const QR_DARK = "#1F1E1C";
export const QR_LIGHT = "#FBFAF5";

/** The link another installation opens to connect to this host. */
export function connectLinkFor(code: string): string {
  return `vorlan://connect/${code}`;
}

function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

/** The connect link of a host ID as a QR code; the drawing error in its place when it fails. */
export function PairingQrCode({ code }: { code: string }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    const target = canvas.current;
    if (!target) return;
    let current = true;
    setError(null);
    QRCode.toCanvas(target, connectLinkFor(code), {
      width: QR_SIZE_PX,
      margin: 1,
      color: { dark: QR_DARK, light: QR_LIGHT },
    }).catch((err: unknown) => {
      if (current) setError(messageOf(err));
    });
    return () => {
      current = false;
    };
  }, [code]);

  return (
    <div className="inline-block rounded-md p-2" style={{ background: QR_LIGHT }} data-testid="pairing-qr">
      {error !== null && (
        <p className="text-sm text-err" style={{ maxWidth: QR_SIZE_PX }} role="alert">
          {error}
        </p>
      )}
      <canvas
        ref={canvas}
        width={QR_SIZE_PX}
        height={QR_SIZE_PX}
        aria-label={`QR: ${code}`}
        role="img"
        className={error !== null ? "hidden" : "block"}
      />
    </div>
  );
}
