// The private copies of the files added to a draft or a session, in IndexedDB, one Blob per
// "<scope>:<file id>". Each operation opens the database, runs one transaction and closes it.
export const FILES_DATABASE = 'orbivel-composer-files';
const FILES_STORE = 'files';

function open(factory: IDBFactory): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = factory.open(FILES_DATABASE, 1);
    request.onupgradeneeded = () => {
      if (!request.result.objectStoreNames.contains(FILES_STORE)) {
        request.result.createObjectStore(FILES_STORE);
      }
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error ?? new Error('Private file store unavailable'));
    request.onblocked = () => reject(new Error('Private file store unavailable'));
  });
}

export class PrivateFileStore {
  // The browser's IndexedDB unless given another; looked up when first used, so a page (or a
  // test) without it fails only the file operations, as their callers expect.
  constructor(private readonly factory?: IDBFactory) {}

  static key(scope: string, fileId: string): string {
    return `${scope}:${fileId}`;
  }

  put(key: string, blob: Blob): Promise<void> {
    return this.run('readwrite', (store) => store.put(blob, key)).then(() => undefined);
  }

  async get(key: string): Promise<Blob | undefined> {
    const value = (await this.run('readonly', (store) => store.get(key))) as Blob | undefined;
    return value && typeof value.arrayBuffer === 'function' && typeof value.size === 'number' ? value : undefined;
  }

  remove(key: string): Promise<void> {
    return this.run('readwrite', (store) => store.delete(key)).then(() => undefined);
  }

  private async run(
    mode: IDBTransactionMode,
    operation: (store: IDBObjectStore) => IDBRequest,
  ): Promise<unknown> {
    const database = await open(this.factory ?? indexedDB);
    return new Promise((resolve, reject) => {
      let result: unknown;
      let transaction: IDBTransaction;
      try {
        transaction = database.transaction(FILES_STORE, mode);
        const request = operation(transaction.objectStore(FILES_STORE));
        request.onsuccess = () => {
          result = request.result;
        };
      } catch (error) {
        database.close();
        reject(error);
        return;
      }
      transaction.oncomplete = () => {
        database.close();
        resolve(result);
      };
      const failed = () => {
        database.close();
        reject(transaction.error ?? new Error('Private file store transaction failed'));
      };
      transaction.onabort = failed;
      transaction.onerror = failed;
    });
  }
}
